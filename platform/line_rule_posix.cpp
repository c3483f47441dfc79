/*
 * Returns the settings untouched, since no line rule applies outside Windows.
 */
#include "platform/line_rule.h"

namespace platform {

SerialSettings withLineRule(const std::string&, SerialSettings settings) {
    return settings;
}

}  // namespace platform
