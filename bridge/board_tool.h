// The board tool's command-line entry as HardWare calls it.
#pragma once

#include <string>
#include <vector>

namespace bridge {

// Runs the board tool in this process on `arguments` (no program name).
void runBoardTool(const std::vector<std::string>& arguments);

}  // namespace bridge
