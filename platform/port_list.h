// The computer's serial ports, as the system's port enumeration reports them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PortRecord {
    std::string name;             // device name without its folder: "ttyUSB0", "COM5"
    std::string path;             // what opens it: "/dev/ttyUSB0", "COM5"
    std::string description;      // human-readable text; on Windows the friendly name with "(COMn)"
    std::string manufacturer;     // empty when the system reports none
    std::optional<int> vendorId;  // USB ids; absent for a port that is no USB device
    std::optional<int> productId;
};

// Enumerates the serial ports afresh on every call, in the system's order.
// Throws std::runtime_error when the enumeration itself fails.
std::vector<PortRecord> listSerialPorts();

}  // namespace platform
