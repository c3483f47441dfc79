#include "tools/terminal/port_open.h"

#include "platform/port_list.h"
#include "tools/pyboard/line_rule.h"

namespace terminal {

platform::SerialPort openBoardPort(const Options& options) {
    platform::SerialSettings settings = options.serialSettings();
#ifdef _WIN32
    if (pyboard::lowersLinesOnOpen(options.port, platform::listSerialPorts())) {
        settings.dtr = false;
        settings.rts = false;
    }
#endif
    return platform::SerialPort::open(options.port, settings);
}

}  // namespace terminal
