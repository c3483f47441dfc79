// Text between UTF-8 (ours) and UTF-16 (the Windows API), for the Win32 sources.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// Calls the API twice: first with no output buffer to learn the length in UTF-16 units, then to
// fill a string of exactly that size. For example, the 3-byte "关" becomes one unit.
inline std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Uses the same two-call pattern in reverse. For example, a single UTF-16 unit for "关" needs 3
// bytes. Both lengths are passed explicitly, so no terminator is counted or written.
inline std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
    return text;
}

}  // namespace platform
