// The esptool program: the flashing tool's command line as a process of its own.
#include <exception>

#include "platform/console.h"
#include "tools/flasher/cli.h"

int main(int argc, char** argv) {
    try {
        return flasher::runCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                                       flasher::systemEnvironment());
    } catch (const std::exception& e) {
        platform::printLine(std::string("A fatal error occurred: ") + e.what());
        return 1;
    }
}
