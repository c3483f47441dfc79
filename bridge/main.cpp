// The qorvex program.
#include <cstdio>
#include <cstdlib>

#include "bridge/startup.h"

int main(int argc, char** argv) {
    int status = bridge::startUp(argc, argv);
    // The server thread may be inside a command: end without tearing down what it uses.
    std::fflush(nullptr);
    std::quick_exit(status);
}
