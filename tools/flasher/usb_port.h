// Whether a port named on the command line is the ESP32-C3's built-in USB-Serial/JTAG, as the
// host's port list tells by its USB ids.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/port_list.h"

namespace flasher {

inline constexpr int kEspressifVendorId = 0x303A;
inline constexpr int kUsbJtagProductId = 0x1001;

// Whether `given` names the port of `record`: the same name or path; the same device behind a
// link (/dev/serial/by-id/...), compared by real path; or a COM name in any letter case, with
// or without the "\\.\" device prefix.
bool samePort(const std::string& given, const platform::PortRecord& record);

// True or false when the port is in `ports` with USB ids; absent when the host cannot tell
// (the port is not listed, or it has no USB ids).
std::optional<bool> usbJtagByHost(const std::string& port,
                                  const std::vector<platform::PortRecord>& ports);

}  // namespace flasher
