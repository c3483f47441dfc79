/*
 * Joins the items onto "Using command", one space before each, and prints the line; with no items
 * only "Using command" is printed.
 */
#include "bridge/commands/using_command.h"

#include "platform/console.h"

namespace bridge {

void printUsingCommand(const std::vector<std::string>& items) {
    std::string line = "Using command";
    for (const auto& item : items) {
        line += ' ';
        line += item;
    }
    platform::printLine(line);
}

}  // namespace bridge
