/*
 * Builds HardWare and holds helpers the commands share: running the board tool within a time
 * limit, printing a command line before it starts, and ending terminal programs on Windows.
 */
#include "bridge/commands/hardware.h"

#include "bridge/install_layout.h"
#include "platform/console.h"
#include "platform/process_list.h"
#include "tools/pyboard/cli.h"

namespace bridge {

HardWare::HardWare(std::string system, PortLister listPorts, BoardTool boardTool,
                   std::filesystem::path deviceFolder)
    : system_(std::move(system)),
      listPorts_(std::move(listPorts)),
      boardTool_(std::move(boardTool)),
      deviceFolder_(std::move(deviceFolder)) {}

// Unlike the one-argument overload, this one bounds the whole run by `limit`.
void runBoardTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    pyboard::main_within(limit, arguments);
}

void printUsingCommand(const std::vector<std::string>& items) {
    std::string line = "Using command";
    for (const auto& item : items) {
        line += ' ';
        line += item;
    }
    platform::printLine(line);
}

void endTerminalPrograms(const std::string& system) {
    // Only Windows has terminal programs to end here.
    if (system != "Windows") return;
    platform::process_terminate(kTerminalProcessName);
}

}  // namespace bridge
