#include "bridge/server/messages.h"

#include <vector>

namespace bridge {

const std::string& CommandMessage::text(std::string_view key) const {
    const auto& member = key == "port" ? port : key == "baud" ? baud : file;
    const std::string name(key);
    if (!member) throw MalformedMessage("missing \"" + name + "\"");
    if (!*member) throw MalformedMessage("\"" + name + "\" is not a string");
    return **member;
}

namespace {

// The parser's report with the token it quotes cut to kMaxQuotedToken bytes: the token can be
// most of the message (a number of millions of digits, a string up to a bad escape).
std::string shortenToken(std::string_view report, std::string_view token) {
    const auto at = token.size() > kMaxQuotedToken ? report.find(token) : std::string_view::npos;
    if (at == std::string_view::npos) return std::string(report);
    std::size_t cut = kMaxQuotedToken;
    while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xc0) == 0x80) --cut;
    return std::string(report.substr(0, at)) + std::string(token.substr(0, cut)) + "..." +
           std::string(report.substr(at + token.size()));
}

// Reads a message without building its value: it keeps `cmd`, the strings a command takes, and
// writes `device` and `port` as a reply echoes them, each at most kMaxEchoBytes long. Nesting
// is limited, and an integer too large for 64 bits is echoed as its digits.
class MessageReader : public nlohmann::json_sax<Json> {
  public:
    explicit MessageReader(CommandMessage& message) : message_(message) {}

    bool rootIsObject() const { return rootIsObject_; }
    bool hasCmd() const { return hasCmd_; }
    bool cmdIsString() const { return cmdIsString_; }
    bool hasDevice() const { return deviceEcho_.has_value(); }
    void finish() {
        if (deviceEcho_) message_.device = rawJson(*deviceEcho_);
        if (portEcho_) message_.portEcho = rawJson(*portEcho_);
    }

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool value) override { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t& text) override {
        if (text.find_first_not_of("-0123456789") == string_t::npos) {
            if (echo_) writeEcho(text);
            return member(Json());
        }
        return scalar(Json(value));
    }
    bool string(string_t& value) override {
        // An unknown command's reply echoes its `cmd`.
        if (depth_ == 1 && key_ == "cmd" && jsonTextLength(value) > kMaxEchoBytes) {
            tooLarge("cmd");
        }
        if (echo_) {
            if (jsonTextLength(value) > kMaxEchoBytes) tooLarge(echoKey_);
            writeEcho(toJsonText(Json(value)));
        }
        return member(std::move(value));
    }
    bool binary(binary_t&) override { return scalar(Json()); }
    bool start_object(std::size_t) override { return open('{'); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            startMember(name);
            return true;
        }
        if (echo_) {
            writeSeparator();
            if (jsonTextLength(name) > kMaxEchoBytes) tooLarge(echoKey_);
            append(toJsonText(Json(name)) + ": ");
            keyWritten_ = true;
        }
        return true;
    }
    bool end_object() override { return close('}'); }
    bool start_array(std::size_t) override { return open('['); }
    bool end_array() override { return close(']'); }
    bool parse_error(std::size_t, const std::string& token,
                     const nlohmann::detail::exception& e) override {
        throw MalformedMessage("not JSON: " + shortenToken(e.what(), token));
    }

  private:
    // The member of the root object that the next value is, and where its echo goes.
    void startMember(const std::string& name) {
        key_ = name;
        echo_ = nullptr;
        if (name == "device") echo_ = &deviceEcho_.emplace();
        if (name == "port") echo_ = &portEcho_.emplace();
        echoKey_ = name;
        firsts_.clear();
        keyWritten_ = true;
    }

    // A value at the top of the root object: the strings kept, the rest only marked.
    bool member(Json value) {
        if (depth_ != 1 || key_.empty()) return true;
        std::optional<std::string> text;
        if (value.is_string()) text = std::move(value.get_ref<std::string&>());
        if (key_ == "cmd") {
            hasCmd_ = true;
            cmdIsString_ = text.has_value();
            if (text) message_.cmd = std::move(*text);
        } else if (key_ == "port") {
            message_.port = std::move(text);
        } else if (key_ == "baud") {
            message_.baud = std::move(text);
        } else if (key_ == "file") {
            message_.file = std::move(text);
        }
        key_.clear();
        return true;
    }

    bool scalar(const Json& value) {
        if (echo_) writeEcho(toJsonText(value));
        return member(Json());
    }

    bool open(char bracket) {
        if (depth_ >= kMaxNesting) {
            throw MalformedMessage("nested deeper than " + std::to_string(kMaxNesting));
        }
        if (depth_ == 0) rootIsObject_ = bracket == '{';
        if (echo_) {
            startValue();
            append(std::string(1, bracket));
            firsts_.push_back(true);
        }
        // A container as a member's value is no string.
        if (depth_ == 1) {
            member(Json());
            key_.clear();
        }
        ++depth_;
        return true;
    }

    bool close(char bracket) {
        --depth_;
        if (echo_) {
            firsts_.pop_back();
            append(std::string(1, bracket));
            if (firsts_.empty()) echo_ = nullptr;
        }
        return true;
    }

    // Called before each value or key inside an echoed container.
    void writeSeparator() {
        if (firsts_.empty()) return;
        if (!firsts_.back()) echo_->append(", ");
        firsts_.back() = false;
    }

    // Called before each value written: a member's value follows its key directly.
    void startValue() {
        if (keyWritten_) {
            keyWritten_ = false;
        } else {
            writeSeparator();
        }
    }

    void append(const std::string& text) {
        if (echo_->size() + text.size() > kMaxEchoBytes) tooLarge(echoKey_);
        echo_->append(text);
    }

    // Writes a scalar; the echo is complete when it is not inside a container.
    void writeEcho(const std::string& text) {
        startValue();
        append(text);
        if (firsts_.empty()) echo_ = nullptr;
    }

    [[noreturn]] static void tooLarge(const std::string& name) {
        throw OversizedEcho("\"" + name + "\" takes more than " + std::to_string(kMaxEchoBytes) +
                            " bytes in a reply");
    }

    CommandMessage& message_;
    int depth_ = 0;
    bool rootIsObject_ = false;
    bool hasCmd_ = false;
    bool cmdIsString_ = false;
    // The member of the root object being read; empty once its value is taken.
    std::string key_;
    std::optional<std::string> deviceEcho_, portEcho_;
    // Where the echoed value being read is written, and whether each open container of it is
    // still empty.
    std::string* echo_ = nullptr;
    std::string echoKey_;
    std::vector<bool> firsts_;
    // A key has just been written, so the value follows without a separator.
    bool keyWritten_ = false;
};

}  // namespace

CommandMessage parseCommand(std::string_view text) {
    CommandMessage message;
    MessageReader reader(message);
    Json::sax_parse(text, &reader);
    if (!reader.rootIsObject()) throw MalformedMessage("not a JSON object");
    if (!reader.hasCmd()) throw MalformedMessage("missing \"cmd\"");
    if (!reader.cmdIsString()) throw MalformedMessage("\"cmd\" is not a string");
    if (!reader.hasDevice()) throw MalformedMessage("missing \"device\"");
    reader.finish();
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
