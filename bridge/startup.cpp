#include "bridge/startup.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bridge/commands/burn.h"
#include "bridge/commands/hardware.h"
#include "bridge/identity.h"
#include "bridge/install_layout.h"
#include "bridge/server/server.h"
#include "bridge/update_check.h"
#include "platform/console.h"
#include "platform/system_info.h"
#include "shell/tray_app.h"

namespace bridge {
namespace {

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
    // A flash running when the program is asked to end is finished first.
    holdTerminationDuringFlashes();
    // The system name, fixed for the life of the process.
    static const std::string system = platform::systemName();
    platform::printLine(systemLabel(system));
    // Where we were started.
    platform::printLine(std::filesystem::current_path().string());
    // From here on every relative path resolves against the install folder, which is printed.
    enterInstallFolder();
    // The one HardWare, used by the server thread until the process ends.
    static const HardWare link(system, platform::listSerialPorts, runBoardTool);
    // Clients may connect from now on, before any window exists.
    startServerThread(link);
    // The updater and its thread, not started yet.
    UpdateCheck thread_update(kFirmwareImage);
    // The window and tray icon; the update check starts once the window is up, and Exit
    // waits for a running check before the process ends. A running check is waited for here too
    // when the event loop ends some other way.
    shell::TrayAppOptions tray;
    tray.system = system;
    tray.version = VERSION;
    tray.windowShown = [&thread_update] { thread_update.start(); };
    tray.beforeExit = [&thread_update] { thread_update.join(); };
    int status = shell::runTrayApp(argc, argv, tray);
    thread_update.join();
    return status;
}

}  // namespace bridge
