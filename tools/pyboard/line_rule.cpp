/*
 * Decides from the listed serial ports whether a device opens with DTR and RTS lowered.
 */
#include "tools/pyboard/line_rule.h"

namespace pyboard {

bool lowersLinesOnOpen(const std::string& device, const std::vector<platform::PortRecord>& ports) {
    for (const auto& port : ports) {
        if (port.name == device || port.path == device) return port.manufacturer != "Microsoft";
    }
    return false;
}

}  // namespace pyboard
