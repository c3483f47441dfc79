#include "bridge/commands/tool_output.h"

#include <algorithm>
#include <regex>

#include "bridge/commands/progress_line.h"

namespace bridge {
namespace {

// A dot stands for any character but a line feed; this regex dialect's own dot would also
// refuse a carriage return.
const std::regex& verifiedPattern() {
    static const std::regex pattern(R"(Hash of data verified[^\n])");
    return pattern;
}

const std::regex& errorPattern() {
    static const std::regex pattern("error");
    return pattern;
}

// The percentage's digits as an integer is written: without leading zeros.
std::string percentText(const std::string& digits) {
    return digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
}

std::string asciiOnly(std::string_view bytes) {
    std::string text;
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) text += c;
    }
    return text;
}

}  // namespace

ToolLine classifyToolLine(std::string_view raw) {
    ToolLine line;
    line.text = asciiOnly(raw);
    if (auto digits = findProgress(line.text)) {
        line.kind = ToolLineKind::Progress;
        line.percent = percentText(*digits);
    } else if (std::regex_search(line.text, verifiedPattern())) {
        line.kind = ToolLineKind::Verified;
    } else if (std::regex_search(line.text, errorPattern())) {
        line.kind = ToolLineKind::Error;
    }
    return line;
}

}  // namespace bridge
