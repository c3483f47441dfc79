// Whether a serial port opens with DTR and RTS lowered (the Windows opening rule).
#pragma once

#include <string>
#include <vector>

#include "platform/port_list.h"
#include "platform/serial_port.h"

namespace platform {

// True when the first listed port named `device` has a manufacturer other than "Microsoft"
// (none included); false when no listed port is named so.
bool lowersLinesOnOpen(const std::string& device, const std::vector<PortRecord>& ports);

// `settings` for opening `device` now. On Windows the port list is read afresh, so that a board
// plugged in while the tool waits gets the rule too, and DTR and RTS are lowered where
// lowersLinesOnOpen says so; elsewhere the settings are returned unchanged.
SerialSettings withLineRule(const std::string& device, SerialSettings settings);

}  // namespace platform
