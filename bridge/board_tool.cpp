/*
 * Runs the board tool's command-line entry in-process on the given arguments.
 */
#include "bridge/board_tool.h"

#include "tools/pyboard/cli.h"

namespace bridge {

void runBoardTool(const std::vector<std::string>& arguments) {
    pyboard::main(arguments);
}

}  // namespace bridge
