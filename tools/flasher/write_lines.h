// The lines a file's write prints, the same through the ROM loader and through our RAM program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tools/flasher/flash_session.h"
#include "tools/flasher/image.h"

namespace flasher {

// printf into one console line of at most 511 characters.
template <class... Values>
std::string formatLine(const char* pattern, Values... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// "Writing at 0x%08x... (%d %%)": where the block's data starts and how far into the file
// (uncompressed) it brings the write; `reached` is at most `size`.
std::string progressLine(std::uint32_t address, std::uint64_t reached, std::uint64_t size);

// The "Wrote ..." line; `compressed` is the size sent when the data went compressed.
std::string wroteLine(const FlashFile& file, std::optional<std::size_t> compressed, double seconds);

// Prints "Hash of data verified." when the flash's MD5 is the file's; else prints both and
// throws LoaderError.
void checkMd5(const FlashFile& file, const std::string& flashMd5, const PrintLine& print);

}  // namespace flasher
