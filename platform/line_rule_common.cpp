/*
 * Matches a device against each port's short name or full path, and the first match alone decides.
 */
#include "platform/line_rule.h"

namespace platform {

bool lowersLinesOnOpen(const std::string& device, const std::vector<PortRecord>& ports) {
    for (const auto& port : ports) {
        if (port.name == device || port.path == device) return port.manufacturer != "Microsoft";
    }
    return false;
}

}  // namespace platform
