// Processes of the whole system by name: finding and ending them (Windows only; elsewhere
// both calls throw std::logic_error).
//
// Names are executable file names compared exactly, letter case included ("PUTTY.EXE" does not
// match "putty.exe"). A process whose name cannot be read matches nothing.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// True when at least one running process has exactly this name.
bool process_exist(const std::string& name);

// Ends every running process of this name: asks the system to terminate each one found in one
// pass, then looks again until none is left. Throws std::system_error when terminating one of
// them fails, and std::runtime_error when some are still there after `limit`.
void process_terminate(const std::string& name,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace platform
