// Stands in for the driver installer in the Win32 window's tests: a moment after it starts it
// writes its arguments and its working folder, one a line, to installer-run.txt in that folder,
// so that the file exists only if the window waited for it.
#include <windows.h>

#include <string>

#include "platform/win32_text.h"

int wmain(int argc, wchar_t** argv) {
    Sleep(200);
    std::wstring lines;
    for (int i = 1; i < argc; ++i) lines += std::wstring(argv[i]) + L"\n";
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    lines += std::wstring(folder) + L"\n";

    const std::string text = platform::narrow(lines);
    HANDLE file = CreateFileW(L"installer-run.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}
