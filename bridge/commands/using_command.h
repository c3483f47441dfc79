// The console line that shows an argument vector before it is used.
#pragma once

#include <string>
#include <vector>

namespace bridge {

// Prints "Using command " and the items joined by single spaces.
void printUsingCommand(const std::vector<std::string>& items);

}  // namespace bridge
