// Command messages the page sends, and the replies and progress messages it receives.
#pragma once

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

// A command that cannot be answered, such as a program file that cannot be written: its
// connection ends without a reply.
class UnanswerableCommand : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One command message: a JSON object with at least a string `cmd` and some `device`.
struct CommandMessage {
    Json object;
    std::string cmd;
    Json device;

    // The string under `key`; throws MalformedMessage when it is missing or not a string.
    std::string text(const char* key) const;
    // The value under `key`, or null when absent.
    Json valueOr(const char* key) const;
};

// The deepest nesting of arrays and objects a command message may hold; copying and writing a
// value recurse once per level, so a deeper one could overflow the server thread's stack.
inline constexpr int kMaxNesting = 1000;

// Parses the text of a command message; throws MalformedMessage when it is not one.
CommandMessage parseCommand(std::string_view text);

// The reply record, which progress messages share: exactly OS, device, cmd, port and msg.
Json makeReply(const std::string& system, const Json& device, const std::string& cmd,
               const Json& port, const Json& msg);

}  // namespace bridge
