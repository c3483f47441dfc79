/*
 * Checks the files before the board is touched and works out what an erase must cover.
 * `checkImage` checks the leading 0xE9 byte and the 16-bit chip id at bytes 12..13, and
 * `minChipRevision` reads bytes 15..16 only when `isImage` holds. `checkLayout` checks sector
 * alignment, emptiness, fit and sector overlap on address-sorted pointers. `uncoveredRegions` then
 * walks the files' sector spans in order to find the gaps that `eraseRest` and the stub's
 * background erase cover.
 */
#include "tools/flasher/image.h"

#include <algorithm>
#include <cstdio>

namespace flasher {
namespace {

// The buffer takes the 10 characters of "0x%08x" plus the terminator.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Requiring 24 bytes here lets `minChipRevision` read bytes 15 and 16 without a bounds check.
bool isImage(const std::string& data) {
    return data.size() >= 24 && static_cast<unsigned char>(data[0]) == 0xE9;
}

}  // namespace

void checkImage(const FlashFile& file) {
    const std::string& d = file.data;
    // Only the first byte decides, so a short file that starts with 0xE9 is refused as too short
    // below rather than passed through as data.
    const bool looksLikeImage = !d.empty() && static_cast<unsigned char>(d[0]) == 0xE9;
    if (!looksLikeImage) {
        if (file.address == 0) {
            throw ImageRefused(file.path +
                               " is not an ESP32-C3 image (no 0xE9 image header at the start)");
        }
        return;  // data of another kind (partition table, file system): nothing to check
    }
    if (d.size() < 24) throw ImageRefused(file.path + " is too short for an image header");
    // Little-endian: bytes 05 00 give 5.
    const unsigned chipId = static_cast<unsigned char>(d[12]) |
                            static_cast<unsigned>(static_cast<unsigned char>(d[13])) << 8;
    if (chipId != kEsp32c3ChipId) {
        throw ImageRefused(file.path + " is an image for another chip (chip id " +
                           std::to_string(chipId) + ", ESP32-C3 is " +
                           std::to_string(kEsp32c3ChipId) + ")");
    }
}

std::string revisionText(unsigned revision) {
    char text[16];
    // 101 gives "v1.1" and 110 gives "v1.10": the minor part is not padded.
    std::snprintf(text, sizeof text, "v%u.%u", revision / 100, revision % 100);
    return text;
}

unsigned minChipRevision(const FlashFile& file) {
    const std::string& d = file.data;
    if (!isImage(d)) return 0;
    // Bytes 7..8 of the extended header, which follows the 8-byte common header.
    return static_cast<unsigned char>(d[15]) |
           static_cast<unsigned>(static_cast<unsigned char>(d[16])) << 8;
}

void checkChipRevision(const std::vector<FlashFile>& files, unsigned revision) {
    for (const auto& file : files) {
        const unsigned wanted = minChipRevision(file);
        if (wanted > revision) {
            throw ImageRefused(file.path + " requires chip revision " + revisionText(wanted) +
                               " or later (this chip is revision " + revisionText(revision) + ")");
        }
    }
}

void checkLayout(const std::vector<FlashFile>& files, std::uint32_t flashSize) {
    std::vector<const FlashFile*> sorted;
    for (const auto& file : files) {
        if (file.address % kFlashSector != 0) {
            throw ImageRefused("address " + hex(file.address) + " of " + file.path +
                               " is not on a 4 KiB flash sector boundary");
        }
        if (file.data.empty()) throw ImageRefused(file.path + " is empty");
        // The sum is taken in 64 bits so that an address near the top of the 32-bit range cannot
        // wrap past the check. A flashSize of 0 skips this test.
        if (flashSize != 0 && std::uint64_t(file.address) + file.data.size() > flashSize) {
            throw ImageRefused(file.path + " at " + hex(file.address) +
                               " does not fit into the flash (" + std::to_string(flashSize) +
                               " bytes)");
        }
        sorted.push_back(&file);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const FlashFile* a, const FlashFile* b) { return a->address < b->address; });
    // After sorting, comparing neighbours is enough: a file that reaches past its neighbour's
    // address is caught there. Two files at the same address are also refused, since neither is
    // empty. For example, 0x1001 bytes at 0 end their sectors at 0x2000, so a file at 0x1000
    // overlaps.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        // Writing erases whole sectors: a file may not reach into the sector of the next.
        if (sectorsEnd(*sorted[i - 1]) > sorted[i]->address) {
            throw ImageRefused(sorted[i - 1]->path + " and " + sorted[i]->path + " overlap");
        }
    }
}

// With a 4 MiB flash and files of 0x5000 bytes at 0 and 0x100 bytes at 0x10000, the covered spans
// are [0, 0x5000) and [0x10000, 0x11000). The gaps are then {0x5000, 0xB000} and {0x11000,
// 0x3EF000}.
std::vector<FlashRegion> uncoveredRegions(const std::vector<FlashFile>& files,
                                          std::uint32_t flashSize) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    for (const auto& file : files) {
        covered.emplace_back(file.address / kFlashSector * kFlashSector, sectorsEnd(file));
    }
    std::sort(covered.begin(), covered.end());
    std::vector<FlashRegion> gaps;
    std::uint64_t at = 0;
    for (const auto& [start, end] : covered) {
        if (start > at)
            gaps.push_back(
                {std::uint32_t(at), std::uint32_t(std::min<std::uint64_t>(start, flashSize) - at)});
        at = std::max(at, end);
        // A span may reach past the flash, and the gap before it is clamped to flashSize, so
        // nothing after it can add a gap.
        if (at >= flashSize) break;
    }
    if (at < flashSize) gaps.push_back({std::uint32_t(at), std::uint32_t(flashSize - at)});
    return gaps;
}

}  // namespace flasher
