#include "bridge/board_tool.h"

#ifndef QORVEX_BOARD_TOOL_MISSING
#include "tools/pyboard/cli.h"
#else
#include <stdexcept>
#endif

namespace bridge {

void runBoardTool(const std::vector<std::string>& arguments) {
#ifndef QORVEX_BOARD_TOOL_MISSING
    pyboard::main(arguments);
#else
    (void)arguments;
    throw std::runtime_error("the board tool's command line is not part of this build");
#endif
}

}  // namespace bridge
