// The firmware-information reply: the three values the updater reads, and when one is empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace updater {

struct FileInfo {
    nlohmann::json version;  // "esp32c3Version"
    nlohmann::json digest;   // "esp32c3SHA256"
    nlohmann::json address;  // "esp32c3File"
};

// Reads the three values from a reply body. Throws std::runtime_error when the body is not
// JSON, not a JSON object, nested more than 512 levels deep, or lacks one of the keys.
FileInfo parseFileInfo(std::string_view body);

// Null, false, zero, an empty text, an empty list and an empty object are empty.
bool isEmptyValue(const nlohmann::json& value);

// A text value as it is; null as ""; any other value as its JSON text.
std::string textOf(const nlohmann::json& value);

}  // namespace updater
