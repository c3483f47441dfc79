#include <QApplication>

#include "platform/console.h"
#include "platform/environment.h"
#include "shell/main_window.h"
#include "shell/tray_app.h"

namespace shell {
namespace {

bool unset(const char* variable) {
    return !platform::environmentVariable(variable);
}

// Without a display the tray cannot appear, but the command service must still run.
void chooseOffscreenWithoutDisplay(const std::string& system) {
    if (system == "Windows" || system == "Darwin") return;
    if (!unset("QT_QPA_PLATFORM") || !unset("DISPLAY") || !unset("WAYLAND_DISPLAY")) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::printErrorLine("No display found: starting on Qt's offscreen platform");
}

}  // namespace

int runTrayApp(int argc, char** argv, const TrayAppOptions& options) {
    chooseOffscreenWithoutDisplay(options.system);
    QApplication app(argc, argv);
    MainWindowHooks hooks;
    hooks.beforeExit = options.beforeExit;
    MainWindow main_window(options.system, options.version, hooks);
    main_window.showWindow();
    if (options.windowShown) options.windowShown();
    return app.exec();
}

}  // namespace shell
