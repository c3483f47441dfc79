// The board tool's command-line entry, shared by the pyboard program and the bridge.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pyboard {

// Runs the board tool once on `custom_commandline` (no program name), or on the process's own
// arguments when absent. Returns normally after a successful run; otherwise leaves by an
// ExitRequest (status 0 help, 1 failure, 2 usage) or by the error that stopped it.
// It never ends the process.
void main(const std::optional<std::vector<std::string>>& custom_commandline = std::nullopt);

// Records the process's arguments for main() without a vector (the program entry calls this).
void set_process_arguments(int argc, char** argv);

}  // namespace pyboard
