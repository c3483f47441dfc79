#include <QApplication>
#include <vector>

#include "platform/console.h"
#include "platform/environment.h"
#include "shell/main_window.h"
#include "shell/tray_app.h"

namespace shell {
namespace {

bool unset(const char* variable) {
    return !platform::environmentVariable(variable);
}

// Without a display the tray cannot appear, but the command service must still run. The choice
// travels as Qt's own option, not through the environment: the server thread is already reading
// the environment (the allowed origins, the children it starts), and no thread may write it then.
std::vector<char*> argumentsForQt(int argc, char** argv, const std::string& system) {
    std::vector<char*> arguments(argv, argv + argc);
    if (system == "Windows" || system == "Darwin") return arguments;
    if (!unset("QT_QPA_PLATFORM") || !unset("DISPLAY") || !unset("WAYLAND_DISPLAY")) {
        return arguments;
    }
    static char option[] = "-platform";
    static char offscreen[] = "offscreen";
    arguments.push_back(option);
    arguments.push_back(offscreen);
    platform::printErrorLine("No display found: starting on Qt's offscreen platform");
    return arguments;
}

}  // namespace

int runTrayApp(int argc, char** argv, const TrayAppOptions& options) {
    std::vector<char*> arguments = argumentsForQt(argc, argv, options.system);
    // Qt keeps both for the life of the application and takes out the options it knows.
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    QApplication app(count, arguments.data());
    MainWindowHooks hooks;
    hooks.beforeExit = options.beforeExit;
    MainWindow main_window(options.system, options.version, hooks);
    main_window.showWindow();
    if (options.windowShown) options.windowShown();
    return app.exec();
}

}  // namespace shell
