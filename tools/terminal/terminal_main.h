// The terminal program's entry: options, console, session. Returns the exit status.
//
// The environment variable QORVEX_TERMINAL_LOG, when set, names a file to which the board's
// output is appended as it is shown (a session log).
#pragma once

#include <string>
#include <vector>

namespace terminal {

int terminalMain(const std::string& program, const std::vector<std::string>& arguments);

// The window's title: the port, its speed, the product, and how to end the terminal.
std::string windowTitle(const std::string& port, unsigned baudRate);

}  // namespace terminal
