/*
 * Parses the arguments and, when they are usable, runs one terminal session. A bad argument prints
 * the message and help and gives status 2. A help request prints the help and gives 0. Otherwise
 * the user's console is opened with a title naming the port and speed, and its screen is wrapped
 * so that shown output is also appended to a log file when an environment variable names one. The
 * session then runs with hooks that open the board's port and sleep. Any std::exception from that
 * part becomes an "error:" line and status 1; otherwise the session's own status is returned.
 */
#include "tools/terminal/terminal_main.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/console.h"
#include "platform/environment.h"
#include "tools/terminal/options.h"
#include "tools/terminal/port_open.h"
#include "tools/terminal/session.h"
#include "tools/terminal/user_console.h"

namespace terminal {
namespace {

// A screen that also appends what it shows to a file.
class LoggedScreen : public Screen {
  public:
    // `path` is UTF-8 text, as the environment gives it on every system.
    LoggedScreen(Screen& screen, const std::optional<std::string>& path) : screen_(screen) {
        // When the variable is unset, or the file cannot be opened, log_ stays closed and show
        // only passes bytes to the wrapped screen.
        if (path) {
            // Going through a u8string makes std::filesystem read the bytes as UTF-8 rather than
            // in the system's narrow encoding.
            log_.open(std::filesystem::path(std::u8string(path->begin(), path->end())),
                      std::ios::binary | std::ios::app);
        }
    }
    void show(std::string_view bytes) override {
        screen_.show(bytes);
        if (log_.is_open()) {
            log_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Flushing each piece keeps the log complete even when the process ends through _exit,
            // which flushes no streams.
            log_.flush();
        }
    }

  private:
    // Not owned: the wrapped screen must outlive this object, as the console declared before it in
    // terminalMain does.
    Screen& screen_;
    std::ofstream log_;
};

}  // namespace

std::string windowTitle(const std::string& port, unsigned baudRate) {
    // For example, "COM3" at 115200 gives "COM3 115200" followed by the fixed suffix.
    return port + " " + std::to_string(baudRate) + " - Qorvex terminal (Ctrl-] ends it)";
}

int terminalMain(const std::string& program, const std::vector<std::string>& arguments) {
    Options options;
    try {
        options = parseOptions(arguments);
    } catch (const UsageError& e) {
        platform::printLine(std::string(e.what()));
        platform::writeRaw(helpText(program));
        return 2;
    }
    if (options.help) {
        platform::writeRaw(helpText(program));
        return 0;
    }

    try {
        const std::string title = windowTitle(options.port, options.baudRate);
        // Declared before the screen so that it is destroyed after it; its destructor restores the
        // console's modes on every way out, throws included.
        auto console = UserConsole::open(title);
        LoggedScreen screen(console->screen(),
                            platform::environmentVariable("QORVEX_TERMINAL_LOG"));
        screen.show(title + "\r\n");
        SessionHooks hooks;
        // Captures options by reference, which holds because runSession returns before this scope
        // ends.
        hooks.open = [&] { return openBoardPort(options); };
        hooks.pause = [](std::chrono::milliseconds length) { std::this_thread::sleep_for(length); };
        return runSession(options.port, screen, console->keyboard(), hooks);
    } catch (const std::exception& e) {
        platform::printLine(std::string("error: ") + e.what());
        return 1;
    }
}

}  // namespace terminal
