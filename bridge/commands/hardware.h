// HardWare: the board-side operations behind the page's commands, and what the commands share.
// Each command has its own unit: getPort in get_port.cpp, run in run.cpp, burn in burn.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/commands/port_path.h"
#include "bridge/server/json_text.h"
#include "platform/port_list.h"

namespace bridge {

// The serial port enumeration HardWare uses; tests feed their own records.
using PortLister = std::function<std::vector<platform::PortRecord>()>;

// The board tool's command-line entry, called in-process with its argument vector and the time
// the whole run may take. It returns normally after a successful run and throws otherwise (an
// exit request or an error).
using BoardTool =
    std::function<void(const std::vector<std::string>&, std::chrono::milliseconds limit)>;

// The board tool's own entry, run in this process on `arguments` (no program name), failed once
// it has lasted `limit`.
void runBoardTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

// What `find_Port` prints for a USB id the port does not have.
inline constexpr const char* kMissingUsbId = "None";

class HardWare {
  public:
    // `deviceFolder` is where bare Linux port names are looked up (see portPath).
    HardWare(std::string system, PortLister listPorts, BoardTool boardTool,
             std::filesystem::path deviceFolder = kDeviceFolder);

    // Lists the serial ports as the page offers them (descriptions on Windows, names on Linux)
    // with "success", or an empty list with "err" when there is none. `device` is not used.
    std::pair<std::vector<std::string>, std::string> find_Port(const Json& device) const;

    // Saves `file` as tempcode/main.py, copies it onto the board on `port` with the board tool
    // and opens the terminal program there; both are given the port's path (see portPath). Returns
    // "success", "err" or "putty_path err". Throws UnanswerableCommand when the program file cannot
    // be written.
    std::string download_PythonFile(const std::string& file, const std::string& port) const;

    const std::string& system() const { return system_; }
    const std::filesystem::path& deviceFolder() const { return deviceFolder_; }

  private:
    std::string system_;
    PortLister listPorts_;
    BoardTool boardTool_;
    std::filesystem::path deviceFolder_;
};

// Prints "Using command " and the items joined by single spaces: the command line of a program
// before it starts.
void printUsingCommand(const std::vector<std::string>& items);

// On Windows ends every running terminal program, so that none holds the serial port; elsewhere
// does nothing. Throws when one cannot be ended.
void endTerminalPrograms(const std::string& system);

}  // namespace bridge
