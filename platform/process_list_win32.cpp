#include <tlhelp32.h>
#include <windows.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/process_list.h"

namespace platform {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Owns a handle and closes it when done.
struct Handle {
    HANDLE value;
    explicit Handle(HANDLE h) : value(h) {}
    ~Handle() {
        if (value && value != INVALID_HANDLE_VALUE) CloseHandle(value);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

std::wstring wide(const std::string& name) {
    int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (n <= 0) fail("MultiByteToWideChar");
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, result.data(), n);
    result.resize(static_cast<std::size_t>(n - 1));
    return result;
}

// The ids of the processes whose executable name is exactly `name`.
std::vector<DWORD> processesNamed(const std::wstring& name) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.value == INVALID_HANDLE_VALUE) fail("CreateToolhelp32Snapshot");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::vector<DWORD> ids;
    if (!Process32FirstW(snapshot.value, &entry)) {
        if (GetLastError() == ERROR_NO_MORE_FILES) return ids;
        fail("Process32FirstW");
    }
    do {
        if (name == entry.szExeFile) ids.push_back(entry.th32ProcessID);
    } while (Process32NextW(snapshot.value, &entry));
    return ids;
}

}  // namespace

bool process_exist(const std::string& name) {
    return !processesNamed(wide(name)).empty();
}

void process_terminate(const std::string& name, std::chrono::milliseconds limit) {
    const std::wstring target = wide(name);
    for (DWORD id : processesNamed(target)) {
        Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
        if (!process.value) fail("OpenProcess");
        if (!TerminateProcess(process.value, 1)) fail("TerminateProcess");
    }
    // Termination is asynchronous: the list still shows a process until it is gone.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processesNamed(target).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error(name + " is still running after being terminated");
        }
    }
}

}  // namespace platform
