/*
 * Builds advice for a Linux serial device refused with EACCES, naming the group that owns the
 * device and the effective user. Both lookups use reentrant calls and fall back to fixed text when
 * they fail.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/serial_access.h"

namespace platform {

// Serial devices belong to a group (dialout on Debian) whose members alone may open them.
std::optional<std::string> serialAccessAdvice(const std::string& device, int error) {
    if (error != EACCES) return std::nullopt;
    // One buffer serves both lookups; the group name is copied into `group` before getpwuid_r
    // reuses the buffer.
    std::vector<char> buffer(16384);
    std::string group = "dialout";
    struct stat info {};
    struct group entry {};
    struct group* found = nullptr;
    if (::stat(device.c_str(), &info) == 0 &&
        ::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        group = found->gr_name;
    }
    std::string user = "$USER";
    struct passwd account {};
    struct passwd* me = nullptr;
    if (::getpwuid_r(::geteuid(), &account, buffer.data(), buffer.size(), &me) == 0 && me) {
        user = me->pw_name;
    }
    return "permission denied: join the group " + group + " to use " + device + " (sudo adduser " +
           user + " " + group + "), then log in again";
}

}  // namespace platform
