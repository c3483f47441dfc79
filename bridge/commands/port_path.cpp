#include "bridge/commands/port_path.h"

namespace bridge {

std::string portPath(const std::string& system, const std::string& port,
                     const std::filesystem::path& deviceFolder) {
    // A NUL would make the file looked up differ from the text passed on.
    if (system != "Linux" || port.empty() || port.find('/') != std::string::npos ||
        port.find('\0') != std::string::npos) {
        return port;
    }
    std::error_code unreadable;  // a path we cannot look at counts as missing
    if (std::filesystem::exists(port, unreadable)) return port;
    const auto device = deviceFolder / port;
    if (!std::filesystem::exists(device, unreadable)) return port;
    return device.string();
}

}  // namespace bridge
