// The JSON text the bridge writes: ", " and ": " between tokens, \u escapes beyond ASCII.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace bridge {

// JSON values keep their members in the order they were read or built.
using Json = nlohmann::ordered_json;

// A number read from a message that no JSON number type here holds (an integer beyond 64
// bits) travels as a binary value of this subtype holding its text, so it is echoed unchanged.
inline constexpr std::uint8_t kRawNumberSubtype = 0x4e;

// Writes `value` with members and elements joined by ", ", keys followed by ": ", no other
// whitespace, and every character outside ASCII as a \u escape (surrogate pairs beyond the BMP).
// A raw number (kRawNumberSubtype) is written as its text.
std::string toJsonText(const Json& value);

}  // namespace bridge
