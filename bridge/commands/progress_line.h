// The flashing tool's progress report within a line of its output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Searches `line` for "Writing at 0x[0-9a-fA-F]+...\s+\(([0-9]+) %\)", each dot any character
// but a line feed, and gives the percentage's digits (group 1) of the first match: the leftmost
// start, the longest hexadecimal run first, as a backtracking regex engine finds it.
std::optional<std::string> findProgress(std::string_view line);

}  // namespace bridge
