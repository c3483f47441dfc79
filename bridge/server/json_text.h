// The JSON text the bridge writes: ", " and ": " between tokens, \u escapes beyond ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge {

// JSON values keep their members in the order they were read or built.
using Json = nlohmann::ordered_json;

// A value that travels as the JSON text it is written as: a binary value of this subtype
// holding that text. Echoes of a message's values take this form, already in the bridge's
// form, and so does an integer too large for any JSON number type here (kept as its digits).
inline constexpr std::uint8_t kRawJsonSubtype = 0x4e;

// The value that toJsonText writes as `text`, unchanged.
Json rawJson(std::string_view text);

// Writes `value` with members and elements joined by ", ", keys followed by ": ", no other
// whitespace, and every character outside ASCII as a \u escape (surrogate pairs beyond the BMP).
// A raw value (kRawJsonSubtype) is written as its text.
std::string toJsonText(const Json& value);

// The length of toJsonText(Json(text)) for a UTF-8 string, found without writing it.
std::size_t jsonTextLength(std::string_view text);

}  // namespace bridge
