// The console: whole lines and raw bytes on standard output or error, each flushed as written.
#pragma once

#include <string_view>

namespace platform {

// Writes `text` and the system's line end (CR LF on Windows, LF elsewhere) to standard output
// in one write, then flushes.
void printLine(std::string_view text);

// Writes `bytes` to standard output unchanged, then flushes.
void writeRaw(std::string_view bytes);

// Writes `text` and the system's line end to standard error in one write, then flushes.
void printErrorLine(std::string_view text);

}  // namespace platform
