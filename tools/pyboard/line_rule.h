// Whether a serial port opens with DTR and RTS lowered (the Windows opening rule).
#pragma once

#include <string>
#include <vector>

#include "platform/port_list.h"

namespace pyboard {

// True when the first listed port named `device` has a manufacturer other than "Microsoft"
// (none included); false when no listed port is named so.
bool lowersLinesOnOpen(const std::string& device, const std::vector<platform::PortRecord>& ports);

}  // namespace pyboard
