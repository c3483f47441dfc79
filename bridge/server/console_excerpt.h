// What the console shows of a message or reply: the text itself, or its start when it is long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge {

// The most of one message or reply the console shows. A few large messages would otherwise
// write their whole size to the log, and copy it once more to do so.
inline constexpr std::size_t kMaxConsoleBytes = 64 * 1024;

// `text` when it holds at most kMaxConsoleBytes; else its first kMaxConsoleBytes or fewer, cut
// before a UTF-8 character, followed by "... (N more bytes)" with N the bytes left out.
std::string consoleExcerpt(std::string_view text);

}  // namespace bridge
