#include "bridge/commands/progress_line.h"

#include <cctype>

namespace bridge {
namespace {

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isDecimal(char c) {
    return c >= '0' && c <= '9';
}

bool isWhiteSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// Written out because the regex engine recurses once per character of a run, and a long enough
// line from the tool would overflow the stack.
std::optional<std::string> findProgress(std::string_view line) {
    constexpr std::string_view head = "Writing at 0x";
    const std::size_t size = line.size();
    for (std::size_t at = line.find(head); at != std::string_view::npos;
         at = line.find(head, at + 1)) {
        const std::size_t hexStart = at + head.size();
        std::size_t hexEnd = hexStart;
        while (hexEnd < size && isHex(line[hexEnd])) ++hexEnd;
        for (std::size_t anyStart = hexEnd; anyStart > hexStart; --anyStart) {
            if (anyStart + 3 > size) continue;
            if (line.substr(anyStart, 3).find('\n') != std::string_view::npos) continue;
            // "(" is no white space and " " no digit: only the whole run of each can fit.
            std::size_t open = anyStart + 3;
            while (open < size && isWhiteSpace(line[open])) ++open;
            if (open == anyStart + 3 || open >= size || line[open] != '(') continue;
            std::size_t digitsEnd = open + 1;
            while (digitsEnd < size && isDecimal(line[digitsEnd])) ++digitsEnd;
            if (digitsEnd == open + 1 || line.substr(digitsEnd, 3) != " %)") continue;
            return std::string(line.substr(open + 1, digitsEnd - open - 1));
        }
    }
    return std::nullopt;
}

}  // namespace bridge
