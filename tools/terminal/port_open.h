// Opens the board's port for the terminal without resetting the board.
#pragma once

#include "platform/serial_port.h"
#include "tools/terminal/options.h"

namespace terminal {

// Exclusive, at the options' settings. On Windows a port behind a USB bridge opens with DTR and
// RTS low, as the board tool opens it, since raising them there resets the board; the system's
// own driver keeps its lines. Throws as platform::SerialPort::open.
platform::SerialPort openBoardPort(const Options& options);

}  // namespace terminal
