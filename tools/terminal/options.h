// The terminal's command line: PuTTY's serial forms, so that it can stand where PuTTY stands.
//
//   -serial PORT                                 the serial port (COM7, /dev/ttyACM0)
//   -sercfg SPEED[,DATABITS,PARITY,STOPBITS,FLOW]  comma-separated items in any order, PuTTY's
//                                                letters: parity n/o/e/m/s, flow N/X/R/D
//   -help                                        the forms above
//
// Anything else is a usage error with a message naming it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace terminal {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string port;
    unsigned baudRate = 115200;
    // Only 8 data bits, no parity and 1 stop bit are offered: what every MicroPython board uses.
    char flow = 'N';  // N none, R RTS/CTS, D DSR/DTR
    bool help = false;

    // The port settings these options ask for (exclusive access, lines as opening leaves them).
    platform::SerialSettings serialSettings() const;
};

// Parses the arguments after the program name. Throws UsageError.
Options parseOptions(const std::vector<std::string>& arguments);

// The -help text, one form per line.
std::string helpText(const std::string& program);

}  // namespace terminal
