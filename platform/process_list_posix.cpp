#include <stdexcept>

#include "platform/process_list.h"

namespace platform {

// Terminal programs hold serial ports only on Windows, where the bridge ends them by name;
// other systems have no such need and no such operation.
bool process_exist(const std::string&) {
    throw std::logic_error("process_exist: not supported on this system");
}

void process_terminate(const std::string&, std::chrono::milliseconds) {
    throw std::logic_error("process_terminate: not supported on this system");
}

}  // namespace platform
