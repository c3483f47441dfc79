// The JSON text the bridge writes: ", " and ": " between tokens, \u escapes beyond ASCII.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace bridge {

// JSON values keep their members in the order they were read or built.
using Json = nlohmann::ordered_json;

// Writes `value` with members and elements joined by ", ", keys followed by ": ", no other
// whitespace, and every character outside ASCII as a \u escape (surrogate pairs beyond the BMP).
std::string toJsonText(const Json& value);

}  // namespace bridge
