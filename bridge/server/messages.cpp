#include "bridge/server/messages.h"

#include <limits>
#include <vector>

#include "bridge/server/parse_stop.h"

namespace bridge {

const std::string& CommandMessage::text(std::string_view key) const {
    const auto& member = key == "port" ? port : key == "baud" ? baud : file;
    const std::string name(key);
    if (!member) throw MalformedMessage("missing \"" + name + "\"");
    if (!*member) throw MalformedMessage("\"" + name + "\" is not a string");
    return **member;
}

namespace {

// The members of the root object that are read.
enum class Member { None, Cmd, Device, Port, Baud, File, Other };

Member memberNamed(std::string_view name) {
    if (name == "cmd") return Member::Cmd;
    if (name == "device") return Member::Device;
    if (name == "port") return Member::Port;
    if (name == "baud") return Member::Baud;
    if (name == "file") return Member::File;
    return Member::Other;
}

// Reads a message without building its value: it keeps `cmd`, the strings a command takes, and
// writes `device` and `port` as a reply echoes them, each at most kMaxEchoBytes long. Nesting
// is limited, and an integer too large for 64 bits is echoed as its digits. It stops the
// parser after `events` events: where the parser would otherwise meet an error.
class MessageReader : public nlohmann::json_sax<Json> {
  public:
    MessageReader(CommandMessage& message, std::size_t events)
        : message_(message), eventsLeft_(events) {}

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
            member(Json());
            return counted();
        }
        return scalar(Json(value));
    }
    bool string(string_t& value) override {
        // An unknown command's reply echoes its `cmd`.
        if (depth_ == 1 && member_ == Member::Cmd && jsonTextLength(value) > kMaxEchoBytes) {
            tooLarge(Member::Cmd);
        }
        if (echo_) {
            if (jsonTextLength(value) > kMaxEchoBytes) tooLarge(echoMember_);
            writeEcho(toJsonText(Json(value)));
        }
        member(std::move(value));
        return counted();
    }
    bool binary(binary_t&) override { return scalar(Json()); }
    bool start_object(std::size_t) override { return open('{'); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            startMember(memberNamed(name));
        } else if (echo_) {
            writeSeparator();
            if (jsonTextLength(name) > kMaxEchoBytes) tooLarge(echoMember_);
            append(toJsonText(Json(name)) + ": ");
            keyWritten_ = true;
        }
        return counted();
    }
    bool end_object() override { return close('}'); }
    bool start_array(std::size_t) override { return open('['); }
    bool end_array() override { return close(']'); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // findParseStop stops the parser before its errors; this is the library's word should
        // the two ever differ.
        throw MalformedMessage(std::string("not JSON: ") + e.what());
    }

  private:
    // One event taken: false stops the parser.
    bool counted() { return --eventsLeft_ > 0; }

    // The member of the root object that the next value is, and where its echo goes.
    void startMember(Member name) {
        member_ = name;
        echo_ = nullptr;
        if (name == Member::Device) echo_ = &deviceEcho_.emplace();
        if (name == Member::Port) echo_ = &portEcho_.emplace();
        echoMember_ = name;
        firsts_.clear();
        keyWritten_ = true;
    }

    // A value at the top of the root object: the strings kept, the rest only marked.
    void member(Json value) {
        if (depth_ != 1 || member_ == Member::None) return;
        std::optional<std::string> text;
        if (value.is_string()) text = std::move(value.get_ref<std::string&>());
        if (member_ == Member::Cmd) {
            hasCmd_ = true;
            cmdIsString_ = text.has_value();
            if (text) message_.cmd = std::move(*text);
        } else if (member_ == Member::Port) {
            message_.port = std::move(text);
        } else if (member_ == Member::Baud) {
            message_.baud = std::move(text);
        } else if (member_ == Member::File) {
            message_.file = std::move(text);
        }
        member_ = Member::None;
    }

    bool scalar(const Json& value) {
        if (echo_) writeEcho(toJsonText(value));
        member(Json());
        return counted();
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
        if (depth_ == 1) member(Json());
        ++depth_;
        return counted();
    }

    bool close(char bracket) {
        --depth_;
        if (echo_) {
            firsts_.pop_back();
            append(std::string(1, bracket));
            if (firsts_.empty()) echo_ = nullptr;
        }
        return counted();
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
        if (echo_->size() + text.size() > kMaxEchoBytes) tooLarge(echoMember_);
        echo_->append(text);
    }

    // Writes a scalar; the echo is complete when it is not inside a container.
    void writeEcho(const std::string& text) {
        startValue();
        append(text);
        if (firsts_.empty()) echo_ = nullptr;
    }

    [[noreturn]] static void tooLarge(Member name) {
        const char* key = name == Member::Cmd ? "cmd" : name == Member::Device ? "device" : "port";
        throw OversizedEcho("\"" + std::string(key) + "\" takes more than " +
                            std::to_string(kMaxEchoBytes) + " bytes in a reply");
    }

    CommandMessage& message_;
    std::size_t eventsLeft_;
    int depth_ = 0;
    bool rootIsObject_ = false;
    bool hasCmd_ = false;
    bool cmdIsString_ = false;
    // The member of the root object being read; None once its value is taken. Only which one
    // it is kept: a name can be most of the message.
    Member member_ = Member::None;
    std::optional<std::string> deviceEcho_, portEcho_;
    // Where the echoed value being read is written, and whether each open container of it is
    // still empty.
    std::string* echo_ = nullptr;
    Member echoMember_ = Member::None;
    std::vector<bool> firsts_;
    // A key has just been written, so the value follows without a separator.
    bool keyWritten_ = false;
};

}  // namespace

CommandMessage parseCommand(std::string_view text) {
    CommandMessage message;
    // The library's report of an error quotes the whole token it stopped at, and holds several
    // copies of it: the parse is stopped just before, and the report written without them.
    const auto stop = findParseStop(text, kMaxQuotedToken);
    MessageReader reader(message, stop ? stop->events : std::numeric_limits<std::size_t>::max());
    if (!stop || stop->events > 0) Json::sax_parse(text, &reader);
    if (stop) throw MalformedMessage("not JSON: " + stop->report);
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
