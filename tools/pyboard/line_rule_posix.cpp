/*
 * Hands back the serial settings unchanged, with no line rule applied.
 */
#include "tools/pyboard/line_rule.h"

namespace pyboard {

platform::SerialSettings withLineRule(const std::string&, platform::SerialSettings settings) {
    return settings;
}

}  // namespace pyboard
