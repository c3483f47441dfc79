#include "bridge/startup.h"

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bridge/board_tool.h"
#include "bridge/hardware.h"
#include "bridge/identity.h"
#include "bridge/server.h"
#include "platform/console.h"
#include "platform/system_info.h"
#include "shell/main_window.h"
#include "updater/update_thread.h"
#include "updater/updater.h"

namespace bridge {
namespace {

bool unset(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr || *value == '\0';
}

// Without a display the tray cannot appear, but the command service must still run.
void chooseOffscreenWithoutDisplay(const std::string& system) {
    if (system == "Windows" || system == "Darwin") return;
    if (!unset("QT_QPA_PLATFORM") || !unset("DISPLAY") || !unset("WAYLAND_DISPLAY")) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::printErrorLine("No display found: starting on Qt's offscreen platform");
}

void enterInstallFolder() {
    std::filesystem::current_path(platform::installFolderFor(platform::ownExecutablePath()));
    platform::printLine(std::filesystem::current_path().string());
}

// The server thread never holds the process open: it is left running when the process ends.
void startServerThread(const HardWare& link) {
    std::thread([&link] { start_websocket_server(link); }).detach();
}

}  // namespace

int startUp(int argc, char** argv) {
    // 1. The system name, fixed for the life of the process.
    static const std::string system = platform::systemName();
    platform::printLine(systemLabel(system));
    // 2. Where we were started.
    platform::printLine(std::filesystem::current_path().string());
    // 3, 4. From here on every relative path resolves against the install folder.
    enterInstallFolder();
    // 5. The one HardWare, used by the server thread until the process ends.
    static const HardWare link(system, platform::listSerialPorts, runBoardTool);
    // 6. Clients may connect from now on, before any window exists.
    startServerThread(link);
    // 7. The updater and its thread, not started yet.
    updater::Updater updater;
    updater::UpdateThread thread_update(updater, "device/ESP32C3/firmware/esp32c3.bin");
    // 8. The Qt application.
    chooseOffscreenWithoutDisplay(system);
    QApplication app(argc, argv);
    // 9. The window; Exit waits for a running update check before the process ends.
    shell::MainWindowHooks hooks;
    hooks.beforeExit = [&thread_update] { thread_update.join(); };
    shell::MainWindow main_window(system, VERSION, hooks);
    main_window.showWindow();
    // 10. The update check runs once, now that the window is up.
    thread_update.start();
    // 11. The event loop runs until the program ends; a running check is waited for here too.
    int status = app.exec();
    thread_update.join();
    return status;
}

}  // namespace bridge
