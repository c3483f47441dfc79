/*
 * Defines the version from the build's QORVEX_VERSION setting and turns system names into start-up
 * labels.
 */
#include "bridge/identity.h"

namespace bridge {

const char* const VERSION = QORVEX_VERSION;

std::string systemLabel(const std::string& system) {
    if (system == "Windows") return "Windows";
    if (system == "Darwin") return "macOS";
    if (system == "Linux") return "Linux";
    // Any other name, the empty one included.
    return "Unsupported operating system";
}

}  // namespace bridge
