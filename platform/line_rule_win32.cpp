#include "platform/line_rule.h"

namespace platform {

// Boards behind most USB bridges reset when the port opens with the lines up; the system's own
// driver ("Microsoft") does not have that trouble and keeps its lines.
SerialSettings withLineRule(const std::string& device, SerialSettings settings) {
    if (lowersLinesOnOpen(device, listSerialPorts())) {
        settings.dtr = false;
        settings.rts = false;
    }
    return settings;
}

}  // namespace platform
