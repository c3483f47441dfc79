// The board tool's command-line entry, shared by the pyboard program and the bridge.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pyboard/defaults.h"
#include "tools/pyboard/pause.h"

namespace pyboard {

// Runs the board tool once on `custom_commandline` (no program name), or on the process's own
// arguments when absent. Returns normally after a successful run; otherwise leaves by an
// ExitRequest (status 0 help, 1 failure, 2 usage) or by the error that stopped it.
// It never ends the process.
void main(const std::optional<std::vector<std::string>>& custom_commandline = std::nullopt);
// The same run with every pause and poll of it going through `pause`, and its overall waits
// counted on `clock` when one is given (tests, other hosts).
void main(const std::optional<std::vector<std::string>>& custom_commandline, Pause pause,
          Clock clock = {});
// The same run on `commandline`, failed as soon as it has lasted `limit` (on `clock`, from this
// call): a host that must not be held by a slow board gives its whole job one bound. Past it a
// wait on the board fails with PyboardError "the run took longer than its limit of N s...", which
// the run reports as any other (status 1).
void main_within(std::chrono::milliseconds limit, const std::vector<std::string>& commandline,
                 Pause pause = {}, Clock clock = {});

// Records the process's arguments for main() without a vector (the program entry calls this).
void set_process_arguments(int argc, char** argv);

// Asks the running main() to stop as the user interrupted it (Ctrl-C). Async-signal-safe.
// Returns whether an interrupt was already pending.
bool interrupt();

// Runs the local script `filename` on a board and shows its output; leaves the raw REPL and
// closes. Failures propagate and leave the connection to be released with the object.
void execfile(const std::filesystem::path& filename, const std::string& device = defaults::device,
              int baudrate = defaults::baudrate, const std::string& user = defaults::user,
              const std::string& password = defaults::password);

// The board-side script that imports a compiled module held in `_injected_buf`.
extern const std::string_view _injected_import_hook_code;

}  // namespace pyboard
