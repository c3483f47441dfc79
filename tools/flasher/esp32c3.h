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
    unsigned revision = 0;  // major * 100 + minor, as images give their minimum
};

// Accepts the chip by the id in its security information (5), or by its magic value where the
// ROM gives no security information; reads its revision from the eFuses. Throws ChipRefused.
ChipInfo detectEsp32c3(RomLoader& loader);

// The chip revision (major * 100 + minor) from the wafer version fields of eFuse block 1.
unsigned readChipRevision(RomLoader& loader);

// True when the ROM talks over the chip's built-in USB-Serial/JTAG, by the ROM's own variable,
// which moved in the ROM of revision v1.1.
bool usesUsbJtag(RomLoader& loader, unsigned revision);

// Where that ROM variable lives on a chip of `revision`.
std::uint32_t uartDeviceAddress(unsigned revision);

// Turns off the RTC and super watchdogs, which reset the chip mid-write on the built-in USB.
void disableWatchdogs(RomLoader& loader);

// The SPI flash's JEDEC id, read through the SPI controller's user command.
std::uint32_t readFlashId(RomLoader& loader);

// The flash size the JEDEC id's size code gives; 0 when the code is unknown.
std::uint32_t flashSizeFromId(std::uint32_t jedecId);

}  // namespace flasher
