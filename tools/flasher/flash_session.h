// One run of the tool against a board: connect, check the chip, set up the flash, erase,
// write each file, verify it by MD5, and restart the board.
//
// Contract
// - Lines are esptool 4.x's, given to `print` as they happen; the word "error" is in none.
// - Nothing is erased or written before the chip and every file passed their checks.
// - "Hash of data verified." is printed for a file only when the flash's MD5 equals its own.
// - Failures throw (LoaderError, ChipRefused, ImageRefused, ConnectFailed, std::system_error);
//   every wait is bounded, so a silent board ends in a throw.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/flasher/image.h"
#include "tools/flasher/link.h"
#include "tools/flasher/reset.h"

namespace flasher {

class ConnectFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class After { hardReset, noReset };

struct SessionPlan {
    unsigned baud = 115200;  // the rate to switch to after sync; the link starts at 115200
    std::vector<ResetSequence> resets;  // cycled over the connection attempts
    int connectAttempts = 7;
    After after = After::hardReset;
    bool eraseAll = false;
    bool eraseOnly = false;  // erase_flash: no files
    bool compress = true;    // FLASH_DEFL_*: zlib data the ROM inflates
    std::vector<FlashFile> files;
};

using PrintLine = std::function<void(const std::string&)>;

inline constexpr unsigned kInitialBaud = 115200;

void runSession(Link& link, Time& time, const SessionPlan& plan, const PrintLine& print);

}  // namespace flasher
