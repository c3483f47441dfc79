// The board tool's defaults: what a run uses when neither an option nor the environment says.
#pragma once

namespace pyboard::defaults {

inline constexpr const char* device = "/dev/ttyACM0";
inline constexpr int baudrate = 115200;
// The telnet login of MicroPython's own telnet server.
inline constexpr const char* user = "micro";
inline constexpr const char* password = "quartz";

}  // namespace pyboard::defaults
