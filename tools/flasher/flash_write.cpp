#include "tools/flasher/flash_write.h"

#include <algorithm>

#include "tools/flasher/deflate.h"
#include "tools/flasher/md5.h"
#include "tools/flasher/write_lines.h"

namespace flasher {
namespace {

// The ESP32-C3 ROM writes what it inflates in pieces of this size, counted from its begin, and
// the rest when the stream ends (seen in the emulated ROM).
constexpr std::uint32_t kInflatedPiece = 0x8000;

std::uint32_t blocksOf(std::size_t bytes, std::uint32_t blockSize) {
    return static_cast<std::uint32_t>((bytes + blockSize - 1) / blockSize);
}

}  // namespace

template <class Begin>
std::uint32_t FlashWriter::begin(const Begin& send) {
    try {
        send(blockSize_);
    } catch (const RomError& e) {
        // A ROM that only takes 1 KiB refuses the message; it has erased nothing yet.
        if (e.code() != 0x05 || blockSize_ == kFlashBlockSize) throw;
        blockSize_ = kFlashBlockSize;
        send(blockSize_);
    }
    return blockSize_;
}

void FlashWriter::progress(std::uint32_t address, std::uint64_t reached, std::uint64_t size) {
    print_(progressLine(address, reached, size));
}

void FlashWriter::writePlain(const FlashFile& file, std::uint32_t from, Reach& reach) {
    const std::string& data = file.data;
    const std::uint32_t rest = static_cast<std::uint32_t>(data.size()) - from;
    const std::uint32_t size = begin([&](std::uint32_t blockSize) {
        loader_.flashBegin(rest, blocksOf(rest, blockSize), blockSize, file.address + from);
    });
    reach.begun = true;
    std::string block;
    for (std::uint32_t seq = 0; seq < blocksOf(rest, size); ++seq) {
        const std::uint32_t at = from + seq * size;
        const std::uint32_t end = std::min<std::uint32_t>(at + size, data.size());
        progress(file.address + at, end, data.size());
        block.assign(data, at, size);
        block.resize(size, '\xFF');
        loader_.flashData(block, seq);
        reach.confirmed = end;
    }
}

void FlashWriter::writeCompressed(const FlashFile& file, std::uint32_t from,
                                  const std::string& stream, Reach& reach) {
    const std::string& data = file.data;
    const std::uint32_t rest = static_cast<std::uint32_t>(data.size()) - from;
    const std::uint32_t size = begin([&](std::uint32_t blockSize) {
        loader_.flashDeflBegin(rest, blocksOf(stream.size(), blockSize), blockSize,
                               file.address + from);
    });
    reach.begun = true;
    const std::vector<std::uint32_t> inflated = inflatedPerBlock(stream, size);
    for (std::uint32_t seq = 0; seq < inflated.size(); ++seq) {
        const std::string_view block = std::string_view(stream).substr(seq * size, size);
        const std::uint32_t end = reach.confirmed + inflated[seq];
        progress(file.address + reach.confirmed, end, data.size());
        // The ROM inflates and writes what the block holds before it answers. Its 3 s floor
        // also covers 75 KiB of output held back from earlier blocks, twice the inflater's
        // 32 KiB window.
        loader_.flashDeflData(block, seq,
                              writeTimeLimit(std::max<std::size_t>(block.size(), inflated[seq])));
        reach.confirmed = end;
    }
}

std::uint32_t FlashWriter::restartPoint(const FlashFile& file, std::uint32_t from,
                                        std::uint32_t confirmed) {
    // A begin erases from its offset, which must start a sector.
    if (!compress_) return confirmed / kFlashSector * kFlashSector;
    // Inflated data reaches the flash later than its block's reply: take the last whole piece
    // the ROM has written, and make sure it is there.
    const std::uint32_t piece = from + (confirmed - from) / kInflatedPiece * kInflatedPiece;
    if (piece == from) return from;
    try {
        const std::string written = loader_.flashMd5(file.address + from, piece - from);
        if (written == md5Hex(std::string_view(file.data).substr(from, piece - from))) {
            return piece;
        }
    } catch (const LoaderError&) {
        // Unknown, then: start over from what is known.
        loader_.dropInput();
    }
    return from;
}

void FlashWriter::write(const FlashFile& file) {
    const std::string& data = file.data;
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    std::string stream;
    if (compress_) {
        stream = compressImage(data);
        print_(
            formatLine("Compressed %u bytes to %u...", size, static_cast<unsigned>(stream.size())));
    }
    const auto start = time_.now();
    std::uint32_t from = 0;
    for (int retry = 1;; ++retry) {
        Reach reach{from, false};
        try {
            if (!compress_) {
                writePlain(file, from, reach);
            } else {
                writeCompressed(
                    file, from,
                    from == 0 ? stream : compressImage(std::string_view(data).substr(from)), reach);
            }
            break;
        } catch (const LoaderError& e) {
            if (retry > kWriteRetries) throw;
            loader_.dropInput();
            const std::uint32_t again = restartPoint(file, from, reach.confirmed);
            print_(
                formatLine("%s 0x%08x was not confirmed: %s; writing again from 0x%08x "
                           "(retry %d of %d)...",
                           reach.begun ? "Block at" : "Erase from", file.address + reach.confirmed,
                           e.what(), file.address + again, retry, kWriteRetries));
            from = again;
        }
    }
    const double seconds = std::chrono::duration<double>(time_.now() - start).count();
    print_(wroteLine(file, compress_ ? std::optional(stream.size()) : std::nullopt, seconds));
    checkMd5(file, loader_.flashMd5(file.address, size), print_);
}

}  // namespace flasher
