#include "bridge/server/messages.h"

namespace bridge {

std::string CommandMessage::text(const char* key) const {
    auto found = object.find(key);
    if (found == object.end()) throw MalformedMessage(std::string("missing \"") + key + "\"");
    if (!found->is_string()) throw MalformedMessage(std::string("\"") + key + "\" is not a string");
    return found->get<std::string>();
}

Json CommandMessage::valueOr(const char* key) const {
    auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

namespace {

// Builds the message's value, as the library's own reader would, with two differences: nesting
// is limited, and an integer too large for 64 bits keeps its text (see kRawNumberSubtype).
class MessageReader : public nlohmann::json_sax<Json> {
  public:
    explicit MessageReader(Json& root) : root_(root) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t& text) override {
        if (text.find_first_not_of("-0123456789") == string_t::npos) {
            return add(Json::binary({text.begin(), text.end()}, kRawNumberSubtype));
        }
        return add(value);
    }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(std::move(value)); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& name) override {
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        throw MalformedMessage(std::string("not JSON: ") + e.what());
    }

  private:
    Json* add(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool open(Json container) {
        // Copying and writing a value recurse once per level.
        if (open_.size() >= static_cast<std::size_t>(kMaxNesting)) {
            throw MalformedMessage("nested deeper than " + std::to_string(kMaxNesting));
        }
        open_.push_back(add(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

}  // namespace

CommandMessage parseCommand(std::string_view text) {
    CommandMessage message;
    MessageReader reader(message.object);
    Json::sax_parse(text, &reader);
    if (!message.object.is_object()) throw MalformedMessage("not a JSON object");
    message.cmd = message.text("cmd");
    auto device = message.object.find("device");
    if (device == message.object.end()) throw MalformedMessage("missing \"device\"");
    message.device = *device;
    return message;
}

Json makeReply(const std::string& system, const Json& device, const std::string& cmd,
               const Json& port, const Json& msg) {
    Json reply = Json::object();
    reply["OS"] = system;
    reply["device"] = device;
    reply["cmd"] = cmd;
    reply["port"] = port;
    reply["msg"] = msg;
    return reply;
}

}  // namespace bridge
