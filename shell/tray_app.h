// The tray program's window, tray icon and event loop, whatever toolkit draws them.
//
// runTrayApp runs on the main thread and returns only when the event loop ends; "退出" ends the
// process itself (after the hooks) and never returns here. Nothing in this header names a
// toolkit, so start-up is the same code on every system.
#pragma once

#include <functional>
#include <string>

namespace shell {

struct TrayAppOptions {
    // The system name: the driver installer's button and menu entry exist only on "Windows".
    std::string system;
    std::string version;
    // Runs once, right after the window was first shown; start-up starts the update check here.
    std::function<void()> windowShown;
    // Runs on "退出" after the window and tray icon were hidden, just before the process ends;
    // start-up waits here for a running update check.
    std::function<void()> beforeExit;
};

// Shows the window and tray icon and runs the event loop; returns the loop's exit status.
int runTrayApp(int argc, char** argv, const TrayAppOptions& options);

}  // namespace shell
