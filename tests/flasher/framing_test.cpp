// SLIP framing, request packets and checksums, and the MD5 the verification rests on.
#include <gtest/gtest.h>

#include "tools/flasher/md5.h"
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

TEST(Request, HeaderLengthAndChecksumOfADataBlock) {
    const std::string block = std::string("\x01\x02\x04", 3);
    EXPECT_EQ(blockChecksum(block), 0xEF ^ 0x01 ^ 0x02 ^ 0x04);
    EXPECT_EQ(blockChecksum(""), 0xEF);
    const std::string packet = requestPacket(0x03, block, blockChecksum(block));
    EXPECT_EQ(packet, std::string("\x00\x03\x03\x00\xe8\x00\x00\x00\x01\x02\x04", 11));
}

TEST(Md5, KnownDigests) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(md5Hex(text), digest) << text;

    // Fed in uneven pieces across block boundaries, the digest is the same.
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    Md5 pieces;
    for (std::size_t at = 0; at < big.size(); at += 61)
        pieces.update(std::string_view(big).substr(at, 61));
    EXPECT_EQ(pieces.hexDigest(), md5Hex(big));
}

}  // namespace
}  // namespace flasher
