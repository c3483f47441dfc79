// Command messages the page sends, and the replies and progress messages it receives.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/server/json_text.h"

namespace bridge {

// A message that cannot be handled at all: its connection ends without a reply.
class MalformedMessage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A message whose reply would echo more than kMaxEchoBytes of one member: its connection ends
// without a reply.
class OversizedEcho : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A command that cannot be answered, such as a program file that cannot be written: its
// connection ends without a reply.
class UnanswerableCommand : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The most that `device`, `port`, and the `cmd` of an unknown command, may each take in a
// reply's text. Replies and progress messages echo them; without a limit a message of a few
// megabytes would echo several times its size (each character beyond ASCII, and 0x7F, as a 6-
// or 12-byte escape).
inline constexpr std::size_t kMaxEchoBytes = 64 * 1024;

// One command message: a JSON object with at least a string `cmd` and some `device`. Only what
// the commands read is kept, so a message costs little more than its text.
struct CommandMessage {
    std::string cmd;
    // `device` as a reply writes it (see rawJson).
    Json device;
    // `port` as a reply writes it; null when the message has none.
    Json portEcho;
    // `port`, `baud` and `file`: the string, or nothing when the value is not a string.
    std::optional<std::optional<std::string>> port, baud, file;

    // The string `port`, `baud` or `file`; throws MalformedMessage when it is missing or not a
    // string.
    const std::string& text(std::string_view key) const;
};

// The most of a token that the report of a message that is not JSON quotes.
inline constexpr std::size_t kMaxQuotedToken = 32;

// The deepest nesting of arrays and objects a command message may hold.
inline constexpr int kMaxNesting = 1000;

// Parses the text of a command message; throws MalformedMessage when it is not one, and
// OversizedEcho when its `device`, `port` or `cmd` would take more than kMaxEchoBytes in a reply.
CommandMessage parseCommand(std::string_view text);

// The reply record, which progress messages share: exactly OS, device, cmd, port and msg.
Json makeReply(const std::string& system, const Json& device, const std::string& cmd,
               const Json& port, const Json& msg);

}  // namespace bridge
