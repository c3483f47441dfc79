// A small implementation on the console control handler: the event's thread returns TRUE to
// hold a request back, and the process ends with the status Ctrl+C gives.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/termination.h"
#include "platform/termination_state.h"

namespace platform {
namespace {

std::string notice;

// The exit status of a process ended by Ctrl+C.
constexpr UINT kInterruptedStatus = 0xC000013A;

BOOL WINAPI onRequest(DWORD event) {
    // Not held back: the system's own handler ends the process.
    if (detail::deferrals.load() == 0) return FALSE;
    if (detail::pending.load() != 0) ::ExitProcess(kInterruptedStatus);
    detail::pending.store(static_cast<int>(event) + 1);
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
    if (detail::deferrals.load() == 0) ::ExitProcess(kInterruptedStatus);
    return TRUE;
}

}  // namespace

namespace detail {

void endNow(int) {
    std::fflush(nullptr);
    ::ExitProcess(kInterruptedStatus);
}

}  // namespace detail

void installTerminationHandler(const char* text) {
    notice = std::string(text) + "\n";
    ::SetConsoleCtrlHandler(onRequest, TRUE);
}

}  // namespace platform
