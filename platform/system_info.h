// Facts about the running system: its name and where the program's own file lies.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The operating system's own name: "Windows", "Linux", "Darwin", or whatever uname reports.
std::string systemName();

// The absolute path of the running program's own executable file.
std::filesystem::path ownExecutablePath();

// The install folder for a program file: its folder, or that folder's parent when the folder
// is named exactly "_internal" (case-sensitive).
std::filesystem::path installFolderFor(const std::filesystem::path& executable);

}  // namespace platform
