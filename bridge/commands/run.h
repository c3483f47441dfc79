// Pieces of the `run` upload: the program file and which ports may reach the board tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace bridge {

// Writes `text` (UTF-8) to `path`, created or emptied first, each line feed written as CR LF
// when `windowsLineEnds`; returns the file's size. Throws UnanswerableCommand when the file
// cannot be written.
std::size_t writeProgramFile(const std::string& path, std::string_view text, bool windowsLineEnds);

// How long the board tool may take to copy a program file of `size` bytes onto the board,
// everything included (opening, the raw REPL, the copy, the reset): 30 s, and 1 s per KiB.
// The server thread serves no one else meanwhile, so a board that answers every step just in
// time must not hold it for as long as it likes.
std::chrono::milliseconds boardToolLimit(std::size_t size);

// Whether the board tool would open `port` as a serial port (its own device choice says so),
// and `port` is neither something its option parser would read as an option nor holds a NUL.
bool isSerialPortName(std::string_view port);

}  // namespace bridge
