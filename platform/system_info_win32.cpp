
/*
 * Windows versions of the system facts: the name is fixed, and the executable path is read with
 * GetModuleFileNameW into a buffer that grows until the whole path fits.
 */
#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/system_info.h"

namespace platform {

std::string systemName() {
    return "Windows";
}

std::filesystem::path ownExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        // A result equal to the buffer size means the path was cut short. For example, a
        // 300-character path first returns 260 against MAX_PATH, then 300 against 520, which fits.
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform
