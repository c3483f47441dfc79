// PUTTY.EXE on Windows (the name the bridge starts), qorvex-terminal elsewhere.
#include <string>
#include <vector>

#include "tools/terminal/terminal_main.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return terminal::terminalMain(argc > 0 ? argv[0] : "PUTTY", arguments);
}
