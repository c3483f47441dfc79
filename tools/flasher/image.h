// The files to be written and the checks made on them before the board is touched.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace flasher {

// A file that must not be written; the message says why.
class ImageRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FlashFile {
    std::uint32_t address = 0;
    std::string path;
    std::string data;  // padded with 0xFF to a multiple of 4 bytes, as the ROM's MD5 covers
};

inline constexpr std::uint16_t kEsp32c3ChipId = 5;

// The flash's erase unit: every begin erases whole sectors.
inline constexpr std::uint32_t kFlashSector = 0x1000;

// The end of the last sector a file's bytes reach: what writing it erases.
inline std::uint64_t sectorsEnd(const FlashFile& file) {
    return (std::uint64_t(file.address) + file.data.size() + kFlashSector - 1) / kFlashSector *
           kFlashSector;
}

// Refuses a file that is not for the ESP32-C3: the one written at 0 (the boot loader) must be
// an application image (magic 0xE9); any image must carry chip id 5 in its extended header.
void checkImage(const FlashFile& file);

// A chip revision as Espressif writes it: "v0.3" for 3, "v1.1" for 101.
std::string revisionText(unsigned revision);

// The lowest chip revision (major * 100 + minor) an image's extended header asks for
// (min_chip_rev_full); 0 for a file that is no image.
unsigned minChipRevision(const FlashFile& file);

// Refuses a file whose image asks for a higher chip revision than `revision`.
void checkChipRevision(const std::vector<FlashFile>& files, unsigned revision);

struct FlashRegion {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    bool operator==(const FlashRegion&) const = default;
};

// The parts of a flash of `flashSize` bytes that no file's sectors cover, in address order.
std::vector<FlashRegion> uncoveredRegions(const std::vector<FlashFile>& files,
                                          std::uint32_t flashSize);

// Refuses addresses off a 4 KiB sector, files that overlap, and (when flashSize is not 0) files
// that end beyond the flash.
void checkLayout(const std::vector<FlashFile>& files, std::uint32_t flashSize);

}  // namespace flasher
