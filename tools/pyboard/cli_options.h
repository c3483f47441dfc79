// The board tool's command-line options: what one argument vector asks of a run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pyboard {

struct CliSettings {
    std::string device;
    std::string baudrate;
    std::string user;
    std::string password;
    std::optional<std::string> command;
    int wait = 0;
    bool soft_reset = true;
    std::optional<bool> follow;  // absent, true or false
    bool exclusive = true;
    bool reset = true;
    bool filesystem = false;
    std::vector<std::string> files;
};

// Parses `args` (no program name); defaults come from the environment at every call
// (PYBOARD_DEVICE, PYBOARD_BAUDRATE, PYBOARD_USER, PYBOARD_PASSWORD; an empty one counts as
// unset), else from tools/pyboard/defaults.h.
// A usage error prints the usage line and the error on standard error and throws
// ExitRequest(2); the help option prints the help on standard output and throws ExitRequest(0).
CliSettings parse_command_line(const std::vector<std::string>& args);

// The usage line and the option list, as the help option prints them.
std::string help_text();

}  // namespace pyboard
