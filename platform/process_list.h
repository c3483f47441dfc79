// The running processes of the computer, by executable name. Windows only: on other systems
// these functions do not exist, and callers guard every use by the system name.
//
// Both may be called from any thread; they take a fresh snapshot of the process list each time.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// True when at least one running process has exactly this executable name (case-sensitive);
// a process whose name cannot be read does not match. Throws std::system_error when the process
// list cannot be read.
bool process_exist(const std::string& name);

// Ends every running process of this name: one pass asks the system to terminate each, then the
// list is polled until none is left. Throws std::system_error when a process cannot be
// terminated (refused, or already gone), std::runtime_error when some remain after `limit`.
void process_terminate(const std::string& name,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace platform
