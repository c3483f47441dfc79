// The program's version, and how start-up names the system it runs on.
#pragma once

#include <string>

namespace bridge {

inline constexpr const char* VERSION = "1.1.0";

// The first console line: "Windows", "macOS", "Linux" or "Unsupported operating system".
std::string systemLabel(const std::string& system);

}  // namespace bridge
