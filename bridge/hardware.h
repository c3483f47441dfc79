// HardWare: the board-side operations behind the page's commands.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/json_text.h"
#include "platform/port_list.h"

namespace bridge {

// The serial port enumeration HardWare uses; tests feed their own records.
using PortLister = std::function<std::vector<platform::PortRecord>()>;

// What `find_Port` prints for a USB id the port does not have.
inline constexpr const char* kMissingUsbId = "None";

class HardWare {
  public:
    explicit HardWare(std::string system, PortLister listPorts = platform::listSerialPorts);

    // Lists the serial ports as the page offers them (descriptions on Windows, names on Linux)
    // with "success", or an empty list with "err" when there is none. `device` is not used.
    std::pair<std::vector<std::string>, std::string> find_Port(const Json& device) const;

    const std::string& system() const { return system_; }

  private:
    std::string system_;
    PortLister listPorts_;
};

}  // namespace bridge
