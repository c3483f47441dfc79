// getPort: the serial ports as the page offers them.
#include <exception>

#include "bridge/commands/hardware.h"
#include "platform/console.h"

namespace bridge {
namespace {

// An absent USB id prints as kMissingUsbId rather than a number.
std::string idText(const std::optional<int>& id) {
    return id ? std::to_string(*id) : std::string(kMissingUsbId);
}

}  // namespace

std::pair<std::vector<std::string>, std::string> HardWare::find_Port(const Json&) const {
    std::vector<platform::PortRecord> ports;
    try {
        ports = listPorts_();
    } catch (const std::exception& e) {
        platform::printLine(e.what());
        return {{}, "err"};
    }
    // Every port's ids are printed, whatever the system, before any entry is chosen.
    for (const auto& port : ports) {
        platform::printLine("VID: " + idText(port.vendorId));
        platform::printLine("PID: " + idText(port.productId));
    }
    if (ports.empty()) {
        platform::printLine("没有找到设备。");
        return {{}, "err"};
    }
    platform::printLine("找到的设备：");
    std::vector<std::string> entries;
    for (const auto& port : ports) {
        // Only Windows and Linux add entries; elsewhere every port is skipped, so the list comes
        // back empty yet with "success".
        if (system_ == "Windows") {
            entries.push_back(port.description);
        } else if (system_ == "Linux") {
            entries.push_back(port.name);
        }
    }
    return {entries, "success"};
}

}  // namespace bridge
