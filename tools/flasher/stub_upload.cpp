/*
 * Copies the RAM program's segments through the ROM loader's memory commands, then jumps to its
 * entry and waits for its greeting.
 */
#include "tools/flasher/stub_upload.h"

namespace flasher {

void loadStub(RomLoader& loader, const StubImage& image) {
    for (const StubSegment& segment : image.segments) {
        const auto size = static_cast<std::uint32_t>(segment.bytes.size());
        // Rounds up: a 10000-byte segment takes two blocks, the second substr holding the last
        // 3856 bytes.
        const std::uint32_t blocks = (size + kMemBlockSize - 1) / kMemBlockSize;
        loader.memBegin(size, blocks, kMemBlockSize, segment.address);
        for (std::uint32_t seq = 0; seq < blocks; ++seq) {
            loader.memData(segment.bytes.substr(seq * kMemBlockSize, kMemBlockSize), seq);
        }
    }
}

void startStub(RomLoader& loader, const StubImage& image) {
    loader.memEnd(image.entry);
    if (!loader.awaitPacket(kStubGreeting, kGreetingLimit)) {
        throw LoaderTimeout("no greeting within 1.0 s");
    }
}

}  // namespace flasher
