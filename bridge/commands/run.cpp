// run: the program saved, copied onto the board by the board tool, and the terminal opened.
#include "bridge/commands/run.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "bridge/commands/hardware.h"
#include "bridge/commands/port_path.h"
#include "bridge/install_layout.h"
#include "bridge/server/json_text.h"
#include "bridge/server/messages.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/transport_choice.h"

namespace bridge {
namespace {

// The folder is made on demand; failing to make it leaves nothing to answer with.
void ensureProgramFolder() {
    std::error_code ec;
    if (std::filesystem::exists(kProgramFolder, ec)) return;
    std::filesystem::create_directories(kProgramFolder, ec);
    if (ec) {
        throw UnanswerableCommand(std::string("cannot create ") + kProgramFolder + ": " +
                                  ec.message());
    }
}

// Copies the program onto the board and opens the terminal; any failure gives "err".
// `device` is the port's path, which the board tool and the terminal are given.
std::string copyAndOpenTerminal(const std::string& system, const BoardTool& boardTool,
                                const std::vector<std::string>& arguments, const std::string& port,
                                const std::string& device, std::size_t programSize) {
    if (!isSerialPortName(port)) {
        platform::printLine("Not a serial port: " + toJsonText(Json(port)));
        return "err";
    }
    endTerminalPrograms(system);
    boardTool(arguments, boardToolLimit(programSize));
    const std::string terminal = terminalPath(system);
    if (terminal.empty()) {
        platform::printLine("No terminal program for " + system);
        return "err";
    }
    std::error_code unreadable;  // a path we cannot look at counts as missing
    if (!std::filesystem::exists(terminal, unreadable)) return "putty_path err";
    platform::SpawnOptions options;
    options.argv = {terminal, "-serial", device, "-sercfg", "115200"};
    // A window of its own, even when the bridge runs in a console the terminal would share.
    options.newConsole = true;
    // Left running; the child is reaped in the background when it ends.
    platform::ChildProcess::spawn(options);
    return "success";
}

}  // namespace

std::size_t writeProgramFile(const std::string& path, std::string_view text, bool windowsLineEnds) {
    std::string content;
    if (windowsLineEnds) {
        content.reserve(text.size() +
                        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
        for (char c : text) {
            if (c == '\n') content += '\r';
            content += c;
        }
    } else {
        content = text;
    }
    try {
        platform::writeFile(path, content);
    } catch (const std::system_error& e) {
        throw UnanswerableCommand(e.what());
    }
    return content.size();
}

std::chrono::milliseconds boardToolLimit(std::size_t size) {
    // The fixed part holds opening and entering the raw REPL at their own limits (2.5 s of
    // interrupts, 10 s for the prompt, 10 s for the banner), so those failures still say what
    // went wrong. The copy's part is 1 KiB a second: at 115200 baud a board takes program text
    // at about 10 KiB/s, and bytes outside ASCII, four characters each on the wire, at about
    // 2.8 KiB/s.
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds fixed = 30s;
    constexpr std::chrono::milliseconds perKiB = 1s;
    // A program fits one message (16 MiB), far from overflowing this.
    return fixed + perKiB * static_cast<std::int64_t>(size) / 1024;
}

bool isSerialPortName(std::string_view port) {
    // A device name ends at a NUL: the rest would name another port.
    if (port.find('\0') != std::string_view::npos) return false;
    // The board tool's option parser would read it as an option.
    if (port.starts_with("-")) return false;
    return pyboard::transportFor(port) == pyboard::Transport::Serial;
}

std::string HardWare::download_PythonFile(const std::string& file, const std::string& port) const {
    ensureProgramFolder();
    const std::string path = programFilePath(system_);
    const std::string device = portPath(system_, port, deviceFolder_);
    const std::vector<std::string> arguments = {
        "--no-soft-reset", "--device", device, "-f", "cp", path, ":"};
    printUsingCommand(arguments);
    const std::size_t size = writeProgramFile(path, file, system_ == "Windows");
    try {
        return copyAndOpenTerminal(system_, boardTool_, arguments, port, device, size);
    } catch (const pyboard::ExitRequest&) {
        // The board tool has already said why.
    } catch (const std::exception& e) {
        platform::printLine(e.what());
    } catch (...) {
        platform::printLine("run failed");
    }
    return "err";
}

}  // namespace bridge
