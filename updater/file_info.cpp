/*
 * Turns the firmware-information reply into a FileInfo, and interprets its JSON values. Parsing
 * refuses a body that is not JSON, is not an object, nests deeper than the limit or lacks one of
 * the three keys, each with its own std::runtime_error. isEmptyValue decides when a value counts
 * as absent, and textOf renders a value as plain text.
 */
#include "updater/file_info.h"

#include <stdexcept>
#include <string>

namespace updater {
namespace {

// The values read are plain texts; deeper nesting is refused before anything walks it
// recursively (writing a value out as text does), which could overflow the thread's stack.
constexpr int maxNesting = 512;

}  // namespace

FileInfo parseFileInfo(std::string_view body) {
    // Called for each parse event with the current depth; throwing stops the parse, and returning
    // true keeps every value.
    auto limitNesting = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > maxNesting) {
            throw std::runtime_error("the firmware-information reply is nested more than " +
                                     std::to_string(maxNesting) + " levels deep");
        }
        return true;
    };
    // With exceptions off, malformed text gives a discarded value instead of a parse_error, but
    // the nesting callback's throw still passes through.
    nlohmann::json reply = nlohmann::json::parse(body, limitNesting, false);
    if (reply.is_discarded()) {
        throw std::runtime_error("the firmware-information reply is not JSON");
    }
    if (!reply.is_object()) {
        throw std::runtime_error("the firmware-information reply is not a JSON object");
    }
    auto take = [&reply](const char* key) {
        auto found = reply.find(key);
        if (found == reply.end()) {
            throw std::runtime_error(std::string("the firmware-information reply lacks \"") + key +
                                     "\"");
        }
        // Moving out leaves a null behind in reply, which is not read again.
        return std::move(*found);
    };
    // Braced initialisers run left to right, so the first missing key in this order is the one
    // reported.
    return {take("esp32c3Version"), take("esp32c3SHA256"), take("esp32c3File")};
}

bool isEmptyValue(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return true;
        case nlohmann::json::value_t::boolean:
            return !value.get<bool>();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            // 0, 0.0 and -0.0 all count as empty.
            return value.get<double>() == 0.0;
        case nlohmann::json::value_t::string:
            // json::empty() counts every text as one value, never as empty.
            return value.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::binary:
            // An empty array, object or binary value counts as empty.
            return value.empty();
        case nlohmann::json::value_t::discarded:
            return true;
    }
    return true;
}

std::string textOf(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    // Any other value is written as JSON text: 42 gives "42", true gives "true".
    return value.dump();
}

}  // namespace updater
