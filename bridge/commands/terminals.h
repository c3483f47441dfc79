// Ending the terminal programs that may hold a serial port (Windows only).
#pragma once

#include <string>

namespace bridge {

// The terminal program's process name.
inline constexpr const char* kTerminalProcessName = "PUTTY.EXE";

// On Windows ends every running terminal program; elsewhere does nothing. Throws when one
// cannot be ended.
void endTerminalPrograms(const std::string& system);

}  // namespace bridge
