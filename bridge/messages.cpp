/*
 * Parses a command message into its object, "cmd" and "device", and builds replies with a fixed
 * member order; the rejections raised here surface as MalformedMessage.
 */
#include "bridge/messages.h"

namespace bridge {

std::string CommandMessage::text(const char* key) const {
    auto found = object.find(key);
    if (found == object.end()) throw MalformedMessage(std::string("missing \"") + key + "\"");
    if (!found->is_string()) throw MalformedMessage(std::string("\"") + key + "\" is not a string");
    return found->get<std::string>();
}

// An absent key yields a null value, so a caller cannot tell it from an explicit null.
Json CommandMessage::valueOr(const char* key) const {
    auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

CommandMessage parseCommand(std::string_view text) {
    CommandMessage message;
    try {
        // The callback sees each parse event; throwing when an object or array opens at depth
        // kMaxNesting or deeper stops parsing before the deeper values are built.
        message.object = Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
            const bool opens = event == Json::parse_event_t::object_start ||
                               event == Json::parse_event_t::array_start;
            if (opens && depth >= kMaxNesting) {
                throw MalformedMessage("nested deeper than " + std::to_string(kMaxNesting));
            }
            return true;
        });
    } catch (const Json::parse_error& e) {
        throw MalformedMessage(std::string("not JSON: ") + e.what());
    }
    // A valid JSON scalar or array, such as [1], is refused here.
    if (!message.object.is_object()) throw MalformedMessage("not a JSON object");
    message.cmd = message.text("cmd");
    // "device" may hold any JSON value, null included; only its absence is refused.
    auto device = message.object.find("device");
    if (device == message.object.end()) throw MalformedMessage("missing \"device\"");
    message.device = *device;
    return message;
}

Json makeReply(const std::string& system, const Json& device, const std::string& cmd,
               const Json& port, const Json& msg) {
    // ordered_json keeps insertion order, so a reply always lists OS, device, cmd, port and msg in
    // that order.
    Json reply = Json::object();
    reply["OS"] = system;
    reply["device"] = device;
    reply["cmd"] = cmd;
    reply["port"] = port;
    reply["msg"] = msg;
    return reply;
}

}  // namespace bridge
