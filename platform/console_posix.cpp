#include "platform/console_system.h"

namespace platform::console_system {

std::string_view lineEnd() {
    return "\n";
}

// The streams already pass bytes unchanged.
void makeStreamsByteExact() {}

}  // namespace platform::console_system
