#include <windows.h>

#include <vector>

#include "platform/environment.h"
#include "platform/win32_text.h"

namespace platform {

// Read from the process's own block rather than the C runtime's copy, so a value set by
// SetEnvironmentVariableW or _wputenv_s is seen the same way.
std::optional<std::string> environmentVariable(const std::string& name) {
    const std::wstring wideName = widen(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        DWORD n = GetEnvironmentVariableW(wideName.c_str(), buffer.data(),
                                          static_cast<DWORD>(buffer.size()));
        // Zero is both "unset" and "empty"; both count as unset.
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return narrow(std::wstring(buffer.data(), n));
        // Too small: n is the size needed, its terminating null included.
        buffer.resize(n);
    }
}

}  // namespace platform
