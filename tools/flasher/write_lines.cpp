/*
 * Formats the console lines printed while a file is written to flash, and compares the flash's MD5
 * with the file's. progressLine and wroteLine each format into a fixed stack buffer with snprintf
 * and return the text as a string. checkMd5 hashes the file data itself, prints through the
 * caller's PrintLine, and throws LoaderError when the two hashes differ.
 */
#include "tools/flasher/write_lines.h"

#include <cstdio>

#include "tools/flasher/md5.h"
#include "tools/flasher/rom_loader.h"

namespace flasher {

// The percent uses integer arithmetic on the uncompressed bytes reached, multiplying before
// dividing so that fractions are not lost early: 300 of 1200 gives 100*300/1200 = 25, shown as
// "(25 %)" because "%%" prints a literal percent sign.
std::string progressLine(std::uint32_t address, std::uint64_t reached, std::uint64_t size) {
    char text[64];
    std::snprintf(text, sizeof text, "Writing at 0x%08x... (%u %%)", address,
                  static_cast<unsigned>(100 * reached / size));
    return text;
}

std::string wroteLine(const FlashFile& file, std::optional<std::size_t> compressed,
                      double seconds) {
    const auto size = static_cast<unsigned>(file.data.size());
    // The rate comes from the uncompressed size even when the data went compressed: 1000 bytes in
    // 2.0 s gives 1000*8/2/1000 = 4.0 kbit/s. A time that is not positive reports 0.0 instead of
    // dividing by it.
    const double kbits = seconds > 0 ? size * 8 / seconds / 1000 : 0.0;
    char text[160];
    // Only when a compressed size is given does the line carry it and the word "effective".
    if (compressed) {
        std::snprintf(text, sizeof text,
                      "Wrote %u bytes (%u compressed) at 0x%08x in %.1f seconds (effective "
                      "%.1f kbit/s)...",
                      size, static_cast<unsigned>(*compressed), file.address, seconds, kbits);
    } else {
        std::snprintf(text, sizeof text,
                      "Wrote %u bytes at 0x%08x in %.1f seconds (%.1f kbit/s)...", size,
                      file.address, seconds, kbits);
    }
    return text;
}

void checkMd5(const FlashFile& file, const std::string& flashMd5, const PrintLine& print) {
    const std::string expected = md5Hex(file.data);
    // The hashes are compared as exact strings. On a mismatch both are printed before the throw,
    // so the success line is printed only when they agree.
    if (flashMd5 != expected) {
        print("File  md5: " + expected);
        print("Flash md5: " + flashMd5);
        throw LoaderError("MD5 of file does not match data in flash!");
    }
    print("Hash of data verified.");
}

}  // namespace flasher
