// Writing one file through our RAM program: compressed or plain, in 16 KiB blocks, each block
// sent again when the program refused its contents or its reply was lost, then verified.
//
// Contract
// - Progress, "Wrote ..." and MD5 lines are the ROM path's (write_lines.h).
// - The erase regions given to eraseInBackground are queued (ERASE_REGION_LATER) right after
//   the next begin the program confirms, and waited for (WAIT_IDLE) before that file's MD5.
// - A block that got no reply in time, or was refused for its contents (bad length,
//   checksum, block size), is sent again with the same sequence number: the program takes a
//   repeat of the block it confirmed last as confirmed. A failure the program keeps until the
//   next begin (flash, inflate, order), or a begin that got no reply, begins the file again
//   from its start. Each costs one retry and one line; the failure after kWriteRetries retries
//   of a file throws. A malformed reply, a refused begin and a wrong MD5 throw at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/flasher/flash_session.h"
#include "tools/flasher/flash_write.h"
#include "tools/flasher/image.h"
#include "tools/flasher/stub_loader.h"

namespace flasher {

class StubWriter {
  public:
    StubWriter(StubLoader& loader, Time& time, const PrintLine& print, bool compress)
        : loader_(loader), time_(time), print_(print), compress_(compress) {}

    void eraseInBackground(std::vector<FlashRegion> regions) { erase_ = std::move(regions); }
    void write(const FlashFile& file);

  private:
    StubLoader& loader_;
    Time& time_;
    PrintLine print_;
    bool compress_;
    std::vector<FlashRegion> erase_;
    bool erasing_ = false;  // regions queued and not yet waited for
    std::chrono::steady_clock::time_point eraseStart_{};
};

}  // namespace flasher
