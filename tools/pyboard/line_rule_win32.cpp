#include "tools/pyboard/line_rule.h"

namespace pyboard {

// Boards behind most USB bridges reset when the port opens with the lines up; the system's own
// driver ("Microsoft") does not have that trouble and keeps its lines.
platform::SerialSettings withLineRule(const std::string& device,
                                      platform::SerialSettings settings) {
    if (lowersLinesOnOpen(device, platform::listSerialPorts())) {
        settings.dtr = false;
        settings.rts = false;
    }
    return settings;
}

}  // namespace pyboard
