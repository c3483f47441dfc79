// What a line of the flashing tool's output means to `burn`.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

enum class ToolLineKind {
    Progress,  // a percentage: becomes a progress frame and a "Progress: " line
    Verified,  // the verification line: printed, and the flash counts as a success
    Error,     // a line holding "error": printed
    Other,     // dropped
};

struct ToolLine {
    ToolLineKind kind = ToolLineKind::Other;
    // The line as printed: its ASCII bytes only, line end included.
    std::string text;
    // For Progress: the percentage's digits without leading zeros ("0" for all zeros).
    std::string percent;
};

// Classifies one line of output as read (line feed included); the first rule that applies wins,
// in the order of ToolLineKind.
ToolLine classifyToolLine(std::string_view raw);

}  // namespace bridge
