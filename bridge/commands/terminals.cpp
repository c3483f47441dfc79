/*
 * On Windows only, ends terminal programs by process name, freeing the serial port.
 */
#include "bridge/commands/terminals.h"

#include "platform/process_list.h"

namespace bridge {

void endTerminalPrograms(const std::string& system) {
    if (system != "Windows") return;
    platform::process_terminate(kTerminalProcessName);
}

}  // namespace bridge
