// Where the serial port a page names lies: Linux lists ports without their folder.
#pragma once

#include <filesystem>
#include <string>

namespace bridge {

// The folder of the system's device files on Linux.
inline constexpr const char* kDeviceFolder = "/dev";

// On Linux a `port` without "/" that names no file in the working directory (the install
// folder) but names one in `deviceFolder` is that file; the result is its path. Any other
// port, and every port on other systems, comes back unchanged.
std::string portPath(const std::string& system, const std::string& port,
                     const std::filesystem::path& deviceFolder);

}  // namespace bridge
