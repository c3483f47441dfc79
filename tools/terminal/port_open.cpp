/*
 * Opens the options' port at their serial settings, with the line handling that
 * platform::withLineRule picks for that port.
 */
#include "tools/terminal/port_open.h"

#include "platform/line_rule.h"

namespace terminal {

platform::SerialPort openBoardPort(const Options& options) {
    return platform::SerialPort::open(
        options.port, platform::withLineRule(options.port, options.serialSettings()));
}

}  // namespace terminal
