// The tool's command line as a function: parse, read and check the files, open the port, run
// the session, print its lines, and give the exit status.
//
// Exit status: 0 done, 1 failure on the board's side ("A fatal error occurred: ..."), 2 a
// refused command line or file ("esptool: error: ..."), which never opens the port.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/flasher/flash_session.h"
#include "tools/flasher/link.h"

namespace flasher {

struct Environment {
    PrintLine out;  // standard output
    PrintLine err;  // standard error
    Time* time = nullptr;
    // Opens the named port at 115200 baud.
    std::function<std::unique_ptr<Link>(const std::string& port)> open;
    // Whether the port is the chip's built-in USB-Serial/JTAG, when the host can tell.
    std::function<std::optional<bool>(const std::string& port)> usbJtag;
    bool posix = true;
    // The RAM program to run unless --no-stub is given; none: always the ROM loader.
    const StubImage* stub = nullptr;
};

// The environment of a real run: the console, the clock, serial ports.
Environment systemEnvironment();

int runCommandLine(const std::vector<std::string>& args, const Environment& env);

std::string versionText();

}  // namespace flasher
