// The tool's command line, in esptool's form:
//   esptool [OPTIONS] [--no-stub] write_flash [--erase-all] [-z|-u] ADDRESS FILE [ADDRESS FILE ...]
//   esptool [OPTIONS] erase_flash
//   esptool version | --version | --help
// Options may stand anywhere; long names take "_" or "-" alike and any unambiguous prefix.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tools/flasher/flash_session.h"
#include "tools/flasher/reset.h"

namespace flasher {

// A command line the tool refuses; the message follows "esptool: error: ".
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    enum class Action { help, version, writeFlash, eraseFlash } action = Action::help;
    std::string port;
    unsigned baud = 115200;
    Before before = Before::defaultReset;
    After after = After::hardReset;
    int connectAttempts = 7;
    bool eraseAll = false;
    bool compress = true;  // -z (default) or -u
    bool stub = true;      // upload our RAM program; --no-stub: the ROM loader alone
    std::vector<std::pair<std::uint32_t, std::string>> files;  // (address, path)
};

// Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageLine();
std::string helpText();

}  // namespace flasher
