// SLIP framing, request packets and checksums.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/flasher/rom_loader.h"
#include "tools/flasher/slip.h"

namespace flasher {
namespace {

TEST(Slip, EscapesDelimiterAndEscapeAndDecodesAcrossSplitReads) {
    const std::string packet("\x01\xC0\x02\xDB\x03\xDB\xDC", 7);
    const std::string framed = slipEncode(packet);
    EXPECT_EQ(framed, std::string("\xC0\x01\xDB\xDC\x02\xDB\xDD\x03\xDB\xDD\xDC\xC0", 12));

    // Boot-log noise first, then the frame fed one byte at a time.
    SlipDecoder decoder;
    std::vector<std::string> got;
    for (char c : std::string("rst:0x1 boot:0x5\r\n") + framed) {
        for (auto& p : decoder.feed(std::string_view(&c, 1))) got.push_back(p);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], packet);
}

TEST(Slip, BackToBackFramesAndABrokenEscape) {
    SlipDecoder decoder;
    auto got = decoder.feed(slipEncode("ab") + slipEncode("cd") +
                            std::string("\xC0x\xDB\x41y\xC0", 6) + slipEncode("ef"));
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "ef"}));
}

TEST(Slip, AFrameThatNeverEndsIsDroppedAndTheNextReplyFound) {
    SlipDecoder decoder;
    // A frame start, then 8 MiB of bytes without a delimiter, fed as a port delivers them.
    EXPECT_TRUE(decoder.feed("\xC0").empty());
    const std::string noise(64 * 1024 - 7, 'x');
    std::size_t mostHeld = 0;
    for (std::size_t fed = 0; fed < (8u << 20); fed += noise.size()) {
        EXPECT_TRUE(decoder.feed(noise).empty());
        mostHeld = std::max(mostHeld, decoder.held());
    }
    EXPECT_LE(mostHeld, 2 * kMaxSlipPacket);
    // An escape pair or a delimiter-free tail cannot revive the dropped frame; a reply can.
    auto got = decoder.feed(std::string("\xDB\xDCtail", 6) + slipEncode("reply"));
    EXPECT_EQ(got, std::vector<std::string>{"reply"});

    // A packet of exactly the limit is still a packet; one byte more is not.
    const std::string largest(kMaxSlipPacket, 'a');
    EXPECT_EQ(decoder.feed(slipEncode(largest)), std::vector<std::string>{largest});
    EXPECT_TRUE(decoder.feed(slipEncode(largest + "a")).empty());
}

TEST(Request, HeaderLengthAndChecksumOfADataBlock) {
    const std::string block = std::string("\x01\x02\x04", 3);
    EXPECT_EQ(blockChecksum(block), 0xEF ^ 0x01 ^ 0x02 ^ 0x04);
    EXPECT_EQ(blockChecksum(""), 0xEF);
    const std::string packet = requestPacket(0x03, block, blockChecksum(block));
    EXPECT_EQ(packet, std::string("\x00\x03\x03\x00\xe8\x00\x00\x00\x01\x02\x04", 11));
}

}  // namespace
}  // namespace flasher
