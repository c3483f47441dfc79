/*
 * Finds and ends running Windows processes by their executable name. Both public calls widen the
 * name with widen and ask processesNamed, which walks one Toolhelp snapshot of all processes and
 * collects the ids whose executable name matches. process_terminate ends every match and throws at
 * the first one it cannot open or end. It then takes fresh snapshots until the name is gone or its
 * time limit passes.
 */
#include <windows.h>

#include <tlhelp32.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/process_list.h"
#include "platform/win32_text.h"

namespace platform {
namespace {

// The ids of the running processes named exactly `name`.
std::vector<DWORD> processesNamed(const std::wstring& name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot list processes");
    std::vector<DWORD> ids;
    PROCESSENTRY32W entry{};
    // Process32FirstW requires dwSize to be set to the structure's size before the first call.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        // The match is exact and case-sensitive against the executable name the snapshot reports.
        if (name == entry.szExeFile) ids.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return ids;
}

}  // namespace

bool process_exist(const std::string& name) {
    return !processesNamed(widen(name)).empty();
}

void process_terminate(const std::string& name, std::chrono::milliseconds limit) {
    std::wstring wide = widen(name);
    for (DWORD id : processesNamed(wide)) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
        // When OpenProcess gives a null handle, TerminateProcess is not called, so the error read
        // next is the one from OpenProcess.
        BOOL ended = process && TerminateProcess(process, 1);
        // The error is read before CloseHandle, which may overwrite the last error.
        DWORD error = GetLastError();
        if (process) CloseHandle(process);
        if (!ended)
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    "cannot end " + name + " (process " + std::to_string(id) + ")");
    }
    // Termination is asynchronous: the names go from the list a moment later.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Each pass takes a new snapshot with no pause between passes; a name already gone returns at
    // once.
    while (process_exist(name)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(name + " is still running " + std::to_string(limit.count()) +
                                     " ms after being ended");
    }
}

}  // namespace platform
