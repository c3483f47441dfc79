// The qorvex program.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bridge/startup.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    int status = 1;
    try {
        status = bridge::startUp(argc, argv);
    } catch (const std::exception& e) {
        platform::printErrorLine(std::string("qorvex cannot start: ") + e.what());
    }
    // The server thread may be inside a command: end without tearing down what it uses
    // (_Exit rather than quick_exit, which mingw's runtime lacks).
    std::fflush(nullptr);
    std::_Exit(status);
}
