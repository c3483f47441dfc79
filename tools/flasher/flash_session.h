// One run of the tool against a board: connect, check the chip, change the baud rate, start
// our RAM program, set up the flash, erase, write each file, verify it by MD5, and restart the
// board.
//
// Contract
// - Lines are esptool 4.x's, given to `print` as they happen; the word "error" is in none.
// - Nothing is erased or written before the chip and every file passed their checks.
// - "Hash of data verified." is printed for a file only when the flash's MD5 equals its own.
// - Failures throw (LoaderError, ChipRefused, ImageRefused, ConnectFailed, BoardDisconnected,
//   std::system_error); every wait is bounded, so a silent board ends in a throw.
// - Whether the port is the chip's built-in USB-Serial/JTAG is the host's answer when it has
//   one; only without it is the ROM asked.
// - With a RAM program in the plan and the chip not on its built-in USB, the program is loaded
//   after the baud change (at the new rate) and does the flash work. When it does not start, or
//   any of its commands fails for good (LoaderError: no greeting, no reply, a refusal, a
//   malformed reply, a wrong MD5), one line says so and the ROM loader does the whole work
//   from the start: after a reset and sync when the program was started, at once otherwise.
//   A failure of the ROM path is final.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/flasher/image.h"
#include "tools/flasher/link.h"
#include "tools/flasher/reset.h"
#include "tools/flasher/stub_image.h"

namespace flasher {

class ConnectFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class After { hardReset, noReset };

struct SessionPlan {
    unsigned baud = 115200;  // the rate to switch to after sync; the link starts at 115200
    std::vector<ResetSequence> resets;  // cycled over the connection attempts
    // The port is the built-in USB-Serial/JTAG, as the host's USB ids tell; absent: unknown.
    std::optional<bool> usbJtag;
    int connectAttempts = 7;
    After after = After::hardReset;
    bool eraseAll = false;
    bool eraseOnly = false;           // erase_flash: no files
    bool compress = true;             // FLASH_DEFL_*: zlib data the ROM inflates
    const StubImage* stub = nullptr;  // the RAM program to run; none: the ROM loader only
    std::vector<FlashFile> files;
};

using PrintLine = std::function<void(const std::string&)>;

inline constexpr unsigned kInitialBaud = 115200;

void runSession(Link& link, Time& time, const SessionPlan& plan, const PrintLine& print);

}  // namespace flasher
