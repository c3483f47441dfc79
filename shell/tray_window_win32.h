// TrayWindow: the tray program's window and tray icon, drawn with the Win32 API.
//
// A fixed, always-on-top window with its buttons, and a notification-area icon with its menu.
// What they do is TrayBehaviour's; this class draws and forwards window messages there. Create,
// use and destroy it on one thread, the one that runs its message loop.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "shell/tray_behaviour.h"

namespace shell {

class TrayWindow {
  public:
    // The tray icon's id and the message it sends to the window (Shell_NotifyIconW).
    static constexpr UINT kTrayIconId = 1;
    static constexpr UINT kTrayMessage = WM_APP + 1;

    // Builds the window (hidden) and shows the tray icon; a missing icon file is reported in a
    // modal box before the tray icon comes up. Throws std::system_error when the window cannot
    // be created.
    TrayWindow(std::string system, std::string version, TrayHooks hooks = {});
    ~TrayWindow();
    TrayWindow(const TrayWindow&) = delete;
    TrayWindow& operator=(const TrayWindow&) = delete;

    HWND window() const;
    // The tray menu as it stands: only the entries the user sees.
    HMENU trayMenu() const;
    // The WM_COMMAND id of a menu entry or a button.
    static UINT commandOf(MenuEntry entry);
    static UINT commandOf(Button button);
    TrayBehaviour& behaviour();

    // Runs the message loop until the event loop is told to end; returns its exit status.
    int runMessageLoop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace shell
