/*
 * Ends running kTerminalProcessName programs when `system` is Windows; other systems return at
 * once, and a non-Windows build given Windows throws.
 */
#include "bridge/terminals.h"

#include <stdexcept>

#ifdef _WIN32
#include "platform/process_list.h"
#endif

namespace bridge {

void endTerminalPrograms(const std::string& system) {
    if (system != "Windows") return;
#ifdef _WIN32
    platform::process_terminate(kTerminalProcessName);
#else
    throw std::logic_error("the Windows process list is not part of this build");
#endif
}

}  // namespace bridge
