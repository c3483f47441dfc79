// The program's version, and how start-up names the system it runs on.
#pragma once

#include <string>

namespace bridge {

// "1.1.0": the project version the build was configured with.
extern const char* const VERSION;

// The first console line: "Windows", "macOS", "Linux" or "Unsupported operating system".
std::string systemLabel(const std::string& system);

}  // namespace bridge
