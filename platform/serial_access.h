// What a person can do about a serial port the system refused to open.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Advice for `device` after opening it failed with `error` (an errno value): on Linux, for a
// port refused for want of permission, which group to join and how. Nothing for any other
// failure, nor on Windows, whose ports refuse only while another program holds them.
std::optional<std::string> serialAccessAdvice(const std::string& device, int error);

}  // namespace platform
