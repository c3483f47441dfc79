// Start-up of the whole program: system name, install folder, the server thread, the Qt loop.
#pragma once

#include "bridge/identity.h"

namespace bridge {

// Runs the program; returns the exit status of the Qt event loop.
int startUp(int argc, char** argv);

}  // namespace bridge
