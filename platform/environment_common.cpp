/*
 * Returns environmentVariable's value, or the caller's fallback when it reports nothing, moving
 * whichever one is returned.
 */
#include "platform/environment.h"

#include <utility>

namespace platform {

std::string environmentVariableOr(const std::string& name, std::string fallback) {
    std::optional<std::string> value = environmentVariable(name);
    return value ? std::move(*value) : std::move(fallback);
}

}  // namespace platform
