// Pieces of the `run` upload: the program file and which ports may reach the board tool.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

// Writes `text` (UTF-8) to `path`, created or emptied first, each line feed written as CR LF
// when `windowsLineEnds`. Throws UnanswerableCommand when the file cannot be written.
void writeProgramFile(const std::string& path, std::string_view text, bool windowsLineEnds);

// Whether the board tool would open `port` as a serial port (its own device choice says so),
// and `port` is neither something its option parser would read as an option nor holds a NUL.
bool isSerialPortName(std::string_view port);

}  // namespace bridge
