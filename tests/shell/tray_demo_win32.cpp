// The Win32 tray window on its own, for people and scripts/screenshot-tray to look at: the window,
// the tray icon and its menu as the program shows them, without the bridge behind them. Run it
// in an install folder; "退出" ends it.
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/win32_text.h"
#include "shell/tray_app.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(platform::narrow(argv[i]));
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    shell::TrayAppOptions options;
    options.system = "Windows";
    options.version = "1.1.0";
    options.windowShown = [] { platform::printLine("window shown"); };
    return shell::runTrayApp(argc, pointers.data(), options);
}
