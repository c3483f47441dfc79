// Writing one file through the ROM loader: compressed or plain, in 4 KiB blocks when the ROM
// takes them (else 1 KiB), begun again after a block the ROM did not confirm, then verified.
//
// Contract
// - Progress lines are "Writing at 0x%08x... (%d %%)": where in the flash the block's data
//   starts, and how much of the file (uncompressed) it brings the write to; never above 100.
// - The ROM refusing the 4 KiB block size (code 0x05) makes this writer use 1 KiB from then on.
// - A begin or block failing with a LoaderError (no reply, refused, malformed reply) costs one
//   retry: one line naming it and where writing starts again, then a new begin there, which
//   erases the rest of the file again. Writing starts again where the flash is known to hold
//   the file up to. The failure after kWriteRetries retries of a file throws. Failures of the
//   port itself (std::system_error) are never retried.
// - "Hash of data verified." is printed only when the flash's MD5 equals the file's.
#pragma once

#include <cstdint>
#include <string>

#include "tools/flasher/flash_session.h"
#include "tools/flasher/image.h"
#include "tools/flasher/rom_loader.h"

namespace flasher {

inline constexpr int kWriteRetries = 3;

class FlashWriter {
  public:
    FlashWriter(RomLoader& loader, Time& time, const PrintLine& print, bool compress)
        : loader_(loader), time_(time), print_(print), compress_(compress) {}

    void write(const FlashFile& file);

  private:
    // What one try got done: how far the confirmed blocks reach into the file, and whether its
    // begin was confirmed.
    struct Reach {
        std::uint32_t confirmed = 0;
        bool begun = false;
    };

    void writePlain(const FlashFile& file, std::uint32_t from, Reach& reach);
    void writeCompressed(const FlashFile& file, std::uint32_t from, const std::string& stream,
                         Reach& reach);
    std::uint32_t restartPoint(const FlashFile& file, std::uint32_t from, std::uint32_t confirmed);
    template <class Begin>
    std::uint32_t begin(const Begin& send);
    void progress(std::uint32_t address, std::uint64_t reached, std::uint64_t size);

    RomLoader& loader_;
    Time& time_;
    PrintLine print_;
    bool compress_;
    std::uint32_t blockSize_ = kLargeFlashBlockSize;
};

}  // namespace flasher
