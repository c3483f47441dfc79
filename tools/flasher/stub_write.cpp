/*
 * Sends one file to the RAM program block by block, recovering from lost replies and refusals
 * within a retry budget shared by the whole file. A single loop drives both begins and blocks:
 * begun, seq and reached say where it stands, and clearing begun sends the file again from its
 * start. Background erase regions are queued once, after the first confirmed begin, and waited for
 * before the MD5 check.
 */
#include "tools/flasher/stub_write.h"

#include <algorithm>

#include "tools/flasher/deflate.h"
#include "tools/flasher/write_lines.h"

namespace flasher {
namespace {

// Refusals that leave the program as it was: the same block may come again.
bool refusedForItsContents(std::uint8_t code) {
    // 0xC0, 0xC1 and 0xC2 are the bad length, checksum and block size codes.
    return code == 0xC0 || code == 0xC1 || code == 0xC2;
}

}  // namespace

void StubWriter::write(const FlashFile& file) {
    const std::string& data = file.data;
    const auto size = static_cast<std::uint32_t>(data.size());
    std::string stream;
    std::vector<std::uint32_t> flashBytes;  // per block: what it brings to the flash
    if (compress_) {
        stream = compressImage(data);
        print_(
            formatLine("Compressed %u bytes to %u...", size, static_cast<unsigned>(stream.size())));
        flashBytes = inflatedPerBlock(stream, kStubBlockSize);
    } else {
        // Plain blocks each bring a full 16 KiB to the flash: 40000 bytes make three blocks, and
        // reached, clamped to size, goes 16384, 32768, 40000.
        flashBytes.assign((size + kStubBlockSize - 1) / kStubBlockSize, kStubBlockSize);
    }
    const std::string& sent = compress_ ? stream : data;
    const auto blocks = static_cast<std::uint32_t>(flashBytes.size());

    const auto start = time_.now();
    int retry = 0;
    bool begun = false;
    std::uint32_t seq = 0, reached = 0;
    std::string block;
    auto blockAddress = [&] { return file.address + reached; };
    while (!begun || seq < blocks) {
        if (!begun) {
            try {
                loader_.flashBegin(compress_, size, blocks, file.address);
            } catch (const LoaderTimeout& e) {
                // retry counts every resend of this file, begins and blocks alike, and is not
                // reset between blocks.
                if (++retry > kWriteRetries) throw;
                loader_.dropInput();
                print_(
                    formatLine("Begin at 0x%08x was not confirmed: %s; sending it again "
                               "(retry %d of %d)...",
                               file.address, e.what(), retry, kWriteRetries));
                continue;
            }
            begun = true;
            seq = reached = 0;
            // erase_ is cleared here, so a later begin after a restart queues nothing again while
            // erasing_ stays set.
            if (!erase_.empty()) {
                print_("Erasing flash (this may take a while)...");
                eraseStart_ = time_.now();
                for (const FlashRegion& region : erase_) {
                    loader_.eraseRegionLater(region.address, region.size);
                }
                erase_.clear();
                erasing_ = true;
            }
            continue;
        }
        print_(progressLine(blockAddress(), std::min(reached + flashBytes[seq], size), size));
        block.assign(sent, std::size_t(seq) * kStubBlockSize, kStubBlockSize);
        // The last plain block is padded with 0xFF to full size; a compressed block stays as short
        // as the stream leaves it.
        if (!compress_) block.resize(kStubBlockSize, '\xFF');
        try {
            loader_.flashData(compress_, block, seq, flashBytes[seq]);
        } catch (const LoaderError& e) {
            const auto* refused = dynamic_cast<const RomError*>(&e);
            const bool timeout = dynamic_cast<const LoaderTimeout*>(&e) != nullptr;
            if ((!refused && !timeout) || ++retry > kWriteRetries) throw;
            // Input is dropped so a late reply to the failed attempt is not read as the answer to
            // the next one.
            loader_.dropInput();
            if (timeout || refusedForItsContents(refused->code())) {
                print_(
                    formatLine("Block at 0x%08x was not confirmed: %s; sending it again "
                               "(retry %d of %d)...",
                               blockAddress(), e.what(), retry, kWriteRetries));
            } else {
                print_(
                    formatLine("Block at 0x%08x was not confirmed: %s; writing again from 0x%08x "
                               "(retry %d of %d)...",
                               blockAddress(), e.what(), file.address, retry, kWriteRetries));
                // Any other refusal code restarts from the begin, which resets seq and reached.
                begun = false;
            }
            continue;
        }
        reached = std::min(reached + flashBytes[seq], size);
        ++seq;
    }
    const double seconds = std::chrono::duration<double>(time_.now() - start).count();
    print_(wroteLine(file, compress_ ? std::optional(stream.size()) : std::nullopt, seconds));
    if (erasing_) {
        loader_.waitIdle();
        erasing_ = false;
        print_(formatLine("Chip erase completed successfully in %.1fs",
                          std::chrono::duration<double>(time_.now() - eraseStart_).count()));
    }
    checkMd5(file, loader_.flashMd5(file.address, size), print_);
}

}  // namespace flasher
