// Where the JSON library's event parser would stop on a text it cannot read, and its report.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// The library's parse error for a text, found without its costs: its report quotes the whole
// "last read" token, which can be most of the text, and builds several copies of it.
struct ParseStop {
    // Events (keys, values, starts and ends of arrays and objects) the parser delivers before.
    std::size_t events = 0;
    // The exception text the library gives, with the quoted token cut as the bridge cuts it: at
    // most `maxQuoted` bytes, before a character, followed by "..." when cut.
    std::string report;
};

// Reads `text` as the library's event parser does (strict, no comments) and says where it
// stops with an error; nothing when it reads the whole text. Holds nothing in proportion to
// the text.
std::optional<ParseStop> findParseStop(std::string_view text, std::size_t maxQuoted);

}  // namespace bridge
