/*
 * Gives no advice on Windows, for any device or error.
 */
#include "platform/serial_access.h"

namespace platform {

std::optional<std::string> serialAccessAdvice(const std::string&, int) {
    return std::nullopt;
}

}  // namespace platform
