#include "tools/flasher/stub_loader.h"

namespace flasher {
namespace {

// The program holds two blocks or more; with the one arriving, three bound what a block's reply
// waits for.
constexpr std::size_t kQueuedBlocks = 3;

Milliseconds perMiB(std::uint64_t bytes, double seconds) {
    return Milliseconds(
        static_cast<long long>(seconds * 1000.0 * static_cast<double>(bytes) / (1 << 20)));
}

// Erase just in time (a 64 KiB block where aligned) and program.
Milliseconds blockWork(std::uint32_t bytes) {
    return Milliseconds(2000) + perMiB(bytes, 70.0);
}

}  // namespace

StubLoader::StubLoader(RomLoader& loader) : loader_(loader) {
    loader_.expect(Replies::stub);
}

Milliseconds StubLoader::queuedWork(bool background) const {
    Milliseconds work(0);
    for (std::uint32_t bytes : recent_) work += blockWork(bytes);
    return background ? work + perMiB(background_, 30.0) : work;
}

void StubLoader::idle() {
    recent_.clear();
    background_ = 0;
}

void StubLoader::flashBegin(bool compressed, std::uint32_t size, std::uint32_t blocks,
                            std::uint32_t offset) {
    loader_.command(compressed ? op::flashDeflBegin : op::flashBegin,
                    words({size, blocks, kStubBlockSize, offset, 0}),
                    Milliseconds(3000) + queuedWork(false));
    // It waited for the blocks only; the background erase goes on.
    recent_.clear();
}

void StubLoader::flashData(bool compressed, std::string_view block, std::uint32_t sequence,
                           std::uint32_t flashBytes) {
    recent_.push_back(flashBytes);
    if (recent_.size() > kQueuedBlocks) recent_.pop_front();
    // Its reply may wait for a buffer, behind the queued blocks and one background erase step.
    Milliseconds limit(3000);
    for (std::uint32_t bytes : recent_) limit += blockWork(bytes);
    if (background_) limit += blockWork(0);
    std::string data = words({static_cast<std::uint32_t>(block.size()), sequence, 0, 0});
    data += block;
    loader_.command(compressed ? op::flashDeflData : op::flashData, data, limit,
                    blockChecksum(block));
}

void StubLoader::eraseRegionLater(std::uint32_t offset, std::uint32_t size) {
    loader_.command(op::eraseRegionLater, words({offset, size}), Milliseconds(3000));
    background_ += size;
}

void StubLoader::waitIdle() {
    loader_.command(op::waitIdle, {}, Milliseconds(3000) + queuedWork(true));
    idle();
}

void StubLoader::eraseFlash(std::uint32_t flashSize) {
    loader_.command(op::eraseFlash, {}, eraseTimeLimit(flashSize) + queuedWork(true));
    idle();
}

std::string StubLoader::flashMd5(std::uint32_t address, std::uint32_t size) {
    const std::string raw = loader_
                                .command(op::spiFlashMd5, words({address, size, 0, 0}),
                                         md5TimeLimit(size) + queuedWork(true))
                                .data;
    idle();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return hex;
}

}  // namespace flasher
