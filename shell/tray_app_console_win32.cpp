// A stand-in for the tray window on Windows: no window, no tray icon. The program runs until
// Ctrl-C, Ctrl-Break or the console closing, which count as "退出".
#include <windows.h>

#include <stdexcept>
#include <system_error>

#include "platform/console.h"
#include "shell/tray_app.h"

namespace shell {
namespace {

HANDLE stopRequested = nullptr;

// Runs on a thread of the system's own. After a close, log-off or shutdown the system ends the
// process as soon as this returns, so that thread waits here while the main thread runs the
// exit hooks and ends the process itself.
BOOL WINAPI onConsoleControl(DWORD type) {
    SetEvent(stopRequested);
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

int runTrayApp(int, char**, const TrayAppOptions& options) {
    stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopRequested == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateEvent");
    }
    if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "SetConsoleCtrlHandler");
    }
    platform::printErrorLine("No tray window in this build: Ctrl-C ends the program");
    if (options.windowShown) options.windowShown();
    WaitForSingleObject(stopRequested, INFINITE);
    platform::printLine("exit");
    if (options.beforeExit) options.beforeExit();
    return 0;
}

}  // namespace shell
