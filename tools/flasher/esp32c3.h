// What the tool asks of an ESP32-C3 in its ROM loader: that it is one, that it is not locked,
// how it is linked, and how large its flash is.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tools/flasher/rom_loader.h"

namespace flasher {

// The chip must not be flashed: another chip, secure boot, flash encryption.
class ChipRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ChipInfo {
    std::uint32_t magic = 0;
    std::uint32_t ecoVersion = 0;
};

// Checks the chip's magic value and security information. Throws ChipRefused.
ChipInfo detectEsp32c3(RomLoader& loader);

// True when the ROM talks over the chip's built-in USB-Serial/JTAG.
bool usesUsbJtag(RomLoader& loader);

// Turns off the RTC and super watchdogs, which reset the chip mid-write on the built-in USB.
void disableWatchdogs(RomLoader& loader);

// The SPI flash's JEDEC id, read through the SPI controller's user command.
std::uint32_t readFlashId(RomLoader& loader);

// The flash size the JEDEC id's size code gives; 0 when the code is unknown.
std::uint32_t flashSizeFromId(std::uint32_t jedecId);

}  // namespace flasher
