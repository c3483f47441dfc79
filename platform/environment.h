// The program's environment variables, read the one way every subsystem reads them.
//
// Names and values are UTF-8 text on every system; on Windows they are read through the wide
// environment, so a value outside the ANSI code page (a Chinese password, a path under a Chinese
// user name) arrives whole. A variable set to the empty text counts as unset: Windows shells
// cannot set an empty variable (`set NAME=` removes it), so only this rule means the same on both
// systems, and every setting read this way has a default or an empty list to fall back on.
// Safe to call from any thread while no thread changes the environment.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of the variable `name`, or nothing when it is unset or empty.
std::optional<std::string> environmentVariable(const std::string& name);

// The value of the variable `name`, or `fallback` when it is unset or empty.
std::string environmentVariableOr(const std::string& name, std::string fallback);

}  // namespace platform
