// Our RAM program's loader protocol (docs/flasher-ram-program.md) over the ROM loader's
// exchange: no erase at begin, 16 KiB blocks, MD5 as raw bytes, the whole-chip erase, and the
// background erase with its wait. Registers and SPI set-up go through the RomLoader as before.
//
// Contract
// - Constructing one switches the loader to the program's replies (2 status bytes).
// - Every time limit covers the command's own work and the flash work that may be queued ahead
//   of it: the latest data blocks (the program acknowledges a block before it is written) and,
//   for the commands that wait for all queued work (all but SYNC, READ_REG, the begins, the
//   data blocks and ERASE_REGION_LATER), the background erase. A command that waited for
//   everything leaves nothing queued.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "tools/flasher/rom_loader.h"

namespace flasher {

inline constexpr std::uint32_t kStubBlockSize = 0x4000;

class StubLoader {
  public:
    explicit StubLoader(RomLoader& loader);

    // FLASH_BEGIN, or FLASH_DEFL_BEGIN with `size` the inflated size; erases nothing yet.
    void flashBegin(bool compressed, std::uint32_t size, std::uint32_t blocks,
                    std::uint32_t offset);
    // A data block; `flashBytes` is what it brings to the flash (its inflated size).
    void flashData(bool compressed, std::string_view block, std::uint32_t sequence,
                   std::uint32_t flashBytes);
    // Queues an erase of a 4 KiB aligned region, answered at once.
    void eraseRegionLater(std::uint32_t offset, std::uint32_t size);
    // Returns once all queued work is done; a deferred flash failure throws RomError.
    void waitIdle();
    void eraseFlash(std::uint32_t flashSize);
    // 32 lower-case hexadecimal characters.
    std::string flashMd5(std::uint32_t address, std::uint32_t size);
    void dropInput() { loader_.dropInput(); }

  private:
    Milliseconds queuedWork(bool background) const;
    void idle();

    RomLoader& loader_;
    std::deque<std::uint32_t> recent_;  // flash bytes of the latest blocks, perhaps still queued
    std::uint64_t background_ = 0;      // bytes queued for background erase
};

}  // namespace flasher
