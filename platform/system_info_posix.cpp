/*
 * POSIX versions of the system facts: the name comes from uname's sysname, and the program's path
 * comes from reading the /proc/self/exe link.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/system_info.h"

namespace platform {

std::string systemName() {
    struct utsname names {};
    // When uname fails, the result is an empty string rather than an error.
    if (uname(&names) != 0) return "";
    return names.sysname;
}

std::filesystem::path ownExecutablePath() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace platform
