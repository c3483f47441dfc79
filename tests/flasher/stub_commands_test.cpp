// The RAM program's protocol engine on the host, its hardware a RAM flash: malformed requests
// answered with their codes (and the next request still answered), and the write paths.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/flasher/stub_fake_chip.h"
#include "tools/flasher/md5.h"
#include "tools/flasher/slip.h"
#include "tools/flasher/stub/engine.h"

namespace flasher {
namespace {

using testing::StubFakeChip;

// Each word is written little-endian in 4 bytes, so u32({0x400}) gives 00 04 00 00.
std::string u32(std::initializer_list<std::uint32_t> words) {
    std::string out;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(w >> (8 * i));
    }
    return out;
}

// XORs every byte into a seed of 0xEF, which means empty data sums to 0xEF. The result is widened
// to fill the packet's 32-bit checksum field.
std::uint32_t checksum(std::string_view data) {
    std::uint8_t sum = 0xEF;
    for (char c : data) sum ^= static_cast<std::uint8_t>(c);
    return sum;
}

// A request packet; `size` may lie about the data's length.
std::string packet(std::uint8_t op, std::string_view data, std::uint32_t sum = 0, int size = -1) {
    // Request header: byte 0 is 0 (a request), byte 1 is the op, bytes 2–3 are the little-endian
    // length cut to 16 bits, and bytes 4–7 are the checksum. A negative `size` means the data's
    // real length is used.
    std::string p(8, '\0');
    p[1] = static_cast<char>(op);
    std::uint32_t n = size < 0 ? static_cast<std::uint32_t>(data.size()) : size;
    p[2] = static_cast<char>(n);
    p[3] = static_cast<char>(n >> 8);
    p.replace(4, 4, u32({sum}));
    return p + std::string(data);
}

// A data block's payload is four words (byte count, sequence, 0, 0) followed by the bytes. The
// checksum covers only the bytes.
std::string block(std::uint8_t op, std::string_view bytes, std::uint32_t seq) {
    return packet(op,
                  u32({static_cast<std::uint32_t>(bytes.size()), seq, 0, 0}) + std::string(bytes),
                  checksum(bytes));
}

struct Reply {
    std::uint8_t op = 0;
    std::uint32_t value = 0;
    std::string data;
    std::uint8_t status = 0, code = 0;
};

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Alternates 512-byte stretches, random for even stretches and repeated "firmware " for
        // odd ones, so the data is partly compressible: bytes 0–511 are random and 512–1023 are
        // text.
        out[i] = (i / 512) % 2 ? "firmware "[i % 9] : static_cast<char>(random());
    }
    return out;
}

std::string deflate(const std::string& data) {
    // compressBound sizes the buffer for the worst case. compress2 writes the real length back
    // into `size`, and the string is trimmed to that length.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
    out.resize(size);
    return out;
}

std::string md5Raw(std::string_view data) {
    // Turns the 32 hex digits of md5Hex into 16 raw bytes, the form the engine's digest replies
    // take.
    std::string text = md5Hex(data), raw;
    for (int i = 0; i < 16; ++i)
        raw += static_cast<char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return raw;
}

// The engine on a fake chip; requests in, replies out.
struct Stub {
    StubFakeChip chip;
    std::unique_ptr<stub::Engine> engine = std::make_unique<stub::Engine>();
    SlipDecoder decoder;

    explicit Stub(char fill = '\xFF') : chip(fill) { engine->start(&chip); }

    // What the receive interrupt does: bytes into the ring, then the frames they complete.
    void receive(std::string_view bytes) {
        for (char c : bytes) {
            // put() refusing a byte means the ring is full. receive() drains the ring into frames
            // and the byte is retried, and a second refusal fails the test.
            if (!engine->put(static_cast<std::uint8_t>(c))) {
                engine->receive();
                ASSERT_TRUE(engine->put(static_cast<std::uint8_t>(c))) << "the ring stays full";
            }
        }
        // Processes whatever the last put() calls left in the ring.
        engine->receive();
    }
    void send(const std::string& p) { receive(slipEncode(p)); }
    void settle() {
        // Runs the engine's background steps until work() reports that nothing was done.
        while (engine->work()) {
        }
    }
    std::vector<std::string> frames() {
        // The decoder keeps a partial frame between calls. `sent` is cleared so no byte is decoded
        // twice.
        auto out = decoder.feed(chip.sent);
        chip.sent.clear();
        return out;
    }
    std::vector<Reply> replies() {
        std::vector<Reply> out;
        for (const std::string& f : frames()) {
            // A reply is at least 10 bytes: the 8-byte header plus the trailing status and code.
            // Byte 0 must be 1, and the length field counts everything after the header, status
            // and code included.
            EXPECT_GE(f.size(), 10u);
            if (f.size() < 10) continue;
            Reply r;
            r.op = static_cast<std::uint8_t>(f[1]);
            std::size_t size = static_cast<std::uint8_t>(f[2]) | static_cast<std::uint8_t>(f[3])
                                                                     << 8;
            EXPECT_EQ(f[0], 1);
            EXPECT_EQ(size, f.size() - 8);
            for (int i = 0; i < 4; ++i)
                r.value |= std::uint32_t{static_cast<std::uint8_t>(f[4 + i])} << (8 * i);
            // The data is what lies between the header and the final status and code bytes.
            r.data = f.substr(8, f.size() - 10);
            r.status = static_cast<std::uint8_t>(f[f.size() - 2]);
            r.code = static_cast<std::uint8_t>(f[f.size() - 1]);
            out.push_back(r);
        }
        return out;
    }
    // One request, the work it starts, and its one reply.
    Reply call(const std::string& p) {
        send(p);
        settle();
        auto got = replies();
        EXPECT_EQ(got.size(), 1u) << "replies to op " << int(static_cast<std::uint8_t>(p[1]));
        // An empty Reply stands in when nothing came back, so the caller's checks still run after
        // the count failure above.
        return got.empty() ? Reply{} : got.back();
    }
    void expectOk(const std::string& p) {
        Reply r = call(p);
        EXPECT_EQ(r.status, 0) << "op " << int(r.op) << " code " << std::hex << int(r.code);
    }
    void fourMiB() {
        // Sets the flash size to 4 MiB (4u << 20). Without this call, the table below shows begins
        // past 2 MiB refused.
        expectOk(packet(stub::kSpiSetParams, u32({0, 4u << 20, 0x10000, 0x1000, 0x100, 0xFFFF})));
    }
    // A whole write: begin, blocks, end.
    void write(std::uint32_t offset, const std::string& image, std::uint32_t blockSize,
               bool compressed) {
        std::string data = compressed ? deflate(image) : image;
        // Rounds up: a 0x9000-byte image in 0x4000-byte blocks gives 3 blocks.
        std::uint32_t blocks =
            static_cast<std::uint32_t>((data.size() + blockSize - 1) / blockSize);
        std::uint8_t beginOp = compressed ? stub::kDeflBegin : stub::kFlashBegin;
        // The begin always carries the uncompressed image size, but the block count is counted
        // over the data actually sent, which is the deflated stream when compressed.
        expectOk(packet(beginOp, u32({static_cast<std::uint32_t>(image.size()), blocks, blockSize,
                                      offset, 0})));
        for (std::uint32_t i = 0; i < blocks; ++i) {
            std::string piece = data.substr(i * blockSize, blockSize);
            // Plain blocks are padded with 0xFF to the full block size; a compressed stream's last
            // block stays short.
            if (!compressed) piece.resize(blockSize, '\xFF');
            expectOk(block(compressed ? stub::kDeflData : stub::kFlashData, piece, i));
        }
        // FLASH_END with word 1. RegistersBaudRateAndRebootAfterTheReply sends 0 instead and
        // expects a reboot.
        expectOk(packet(compressed ? stub::kDeflEnd : stub::kFlashEnd, u32({1})));
    }
    std::string md5(std::uint32_t offset, std::uint32_t size) {
        // Words are offset, size, 0, 0; the digest comes back as the reply's data.
        Reply r = call(packet(stub::kFlashMd5, u32({offset, size, 0, 0})));
        EXPECT_EQ(r.status, 0);
        return r.data;
    }
};

// ---- Malformed requests: each answered with its code, and the next request still answered ----

struct Malformed {
    const char* name;
    std::vector<std::string> setup;  // requests answered OK first
    std::string request;
    // The op the error reply must carry, which is not always the op of a well-formed command, as
    // in the raw "not a request" frame.
    std::uint8_t op;
    std::uint8_t code;
};

// kBegin1K and kDeflBegin1K announce 0x800 bytes in 2 blocks of 0x400 at 0x10000, so kBlock fills
// exactly one of those blocks.
const std::string kBlock(0x400, '\x5A');
const std::string kBegin1K = packet(stub::kFlashBegin, u32({0x800, 2, 0x400, 0x10000, 0}));
const std::string kDeflBegin1K = packet(stub::kDeflBegin, u32({0x800, 2, 0x400, 0x10000, 0}));

const Malformed kMalformed[] = {
    {"not a request (01 first)", {}, "\x01\x08" + std::string(6, '\0'), 0x08, stub::kBadLength},
    {"a frame shorter than a header", {}, std::string("\x00\x0A\x04", 3), 0x0A, stub::kBadLength},
    {"a length field past the data",
     {},
     packet(stub::kReadReg, u32({0}), 0, 8),
     0x0A,
     stub::kBadLength},
    {"a length field short of the data",
     {},
     packet(stub::kSync, std::string(36, 'U'), 0, 30),
     0x08,
     stub::kBadLength},
    {"READ_REG with two words", {}, packet(stub::kReadReg, u32({0, 0})), 0x0A, stub::kBadLength},
    {"FLASH_BEGIN with three words",
     {},
     packet(stub::kFlashBegin, u32({0x1000, 1, 0x400})),
     0x02,
     stub::kBadLength},
    {"FLASH_BEGIN with block size 0",
     {},
     packet(stub::kFlashBegin, u32({0x1000, 1, 0, 0, 0})),
     0x02,
     stub::kBadBlockSize},
    {"FLASH_BEGIN with 16 KiB + 4 blocks",
     {},
     packet(stub::kFlashBegin, u32({0x8000, 2, 0x4004, 0, 0})),
     0x02,
     stub::kBadBlockSize},
    {"FLASH_DEFL_BEGIN with 32 KiB blocks",
     {},
     packet(stub::kDeflBegin, u32({0x8000, 1, 0x8000, 0, 0})),
     0x10,
     stub::kBadBlockSize},
    {"FLASH_BEGIN at an unaligned offset",
     {},
     packet(stub::kFlashBegin, u32({0x1000, 4, 0x400, 0x10200, 0})),
     0x02,
     stub::kBadAddress},
    {"FLASH_BEGIN past 2 MiB before SPI_SET_PARAMS",
     {},
     packet(stub::kFlashBegin, u32({0x2000, 2, 0x1000, 0x1FF000, 0})),
     0x02,
     stub::kBadAddress},
    {"FLASH_BEGIN past the flash SPI_SET_PARAMS set",
     {packet(stub::kSpiSetParams, u32({0, 4u << 20, 0x10000, 0x1000, 0x100, 0xFFFF}))},
     packet(stub::kFlashBegin, u32({0x2000, 2, 0x1000, 0x3FF000, 0})),
     0x02,
     stub::kBadAddress},
    {"SPI_SET_PARAMS above 16 MiB",
     {},
     packet(stub::kSpiSetParams, u32({0, 32u << 20, 0x10000, 0x1000, 0x100, 0xFFFF})),
     0x0B,
     stub::kBadAddress},
    {"FLASH_DATA without a begin",
     {},
     block(stub::kFlashData, kBlock, 0),
     0x03,
     stub::kInvalidCommand},
    {"FLASH_DATA after FLASH_DEFL_BEGIN",
     {kDeflBegin1K},
     block(stub::kFlashData, kBlock, 0),
     0x03,
     stub::kInvalidCommand},
    {"FLASH_DATA with a bad checksum",
     {kBegin1K},
     packet(stub::kFlashData, u32({0x400, 0, 0, 0}) + kBlock, checksum(kBlock) ^ 1),
     0x03,
     stub::kBadChecksum},
    {"FLASH_DATA out of order",
     {kBegin1K},
     block(stub::kFlashData, kBlock, 1),
     0x03,
     stub::kInvalidCommand},
    {"FLASH_DATA past the announced count",
     {kBegin1K, block(stub::kFlashData, kBlock, 0), block(stub::kFlashData, kBlock, 1)},
     block(stub::kFlashData, kBlock, 2),
     0x03,
     stub::kInvalidCommand},
    {"FLASH_DATA whose size field is not its data",
     {kBegin1K},
     packet(stub::kFlashData, u32({0x3FF, 0, 0, 0}) + kBlock, checksum(kBlock)),
     0x03,
     stub::kBadLength},
    {"FLASH_DATA larger than the begin's blocks",
     {kBegin1K},
     block(stub::kFlashData, kBlock + kBlock, 0),
     0x03,
     stub::kBadLength},
    {"FLASH_DATA larger than the program's buffers",
     {packet(stub::kFlashBegin, u32({0x8000, 2, 0x4000, 0, 0}))},
     block(stub::kFlashData, std::string(0x4004, 'x'), 0),
     0x03,
     stub::kBadLength},
    {"FLASH_DATA of no bytes",
     {kBegin1K},
     block(stub::kFlashData, "", 0),
     0x03,
     stub::kBadBlockSize},
    {"FLASH_END with blocks missing",
     {kBegin1K, block(stub::kFlashData, kBlock, 0)},
     packet(stub::kFlashEnd, u32({1})),
     0x04,
     stub::kDataMissing},
    {"FLASH_DEFL_END after a stream that does not inflate",
     {kDeflBegin1K, block(stub::kDeflData, "not zlib at all", 0)},
     packet(stub::kDeflEnd, u32({1})),
     0x12,
     stub::kInflateError},
    {"FLASH_DEFL_DATA after a stream that does not inflate",
     {kDeflBegin1K, block(stub::kDeflData, "not zlib at all", 0)},
     block(stub::kDeflData, "more", 1),
     0x11,
     stub::kInflateError},
    {"WAIT_IDLE after a stream that inflates past its size",
     {kDeflBegin1K, block(stub::kDeflData, deflate(std::string(0x900, 'a')), 0)},
     packet(stub::kWaitIdle, ""),
     0xE1,
     stub::kInflateError},
    {"SPI_FLASH_MD5 past the flash",
     {},
     packet(stub::kFlashMd5, u32({0x1FF000, 0x2000, 0, 0})),
     0x13,
     stub::kBadAddress},
    {"ERASE_REGION_LATER unaligned",
     {},
     packet(stub::kEraseRegionLater, u32({0x1000, 0x800})),
     0xE0,
     stub::kBadAddress},
    {"ERASE_REGION past the flash",
     {},
     packet(stub::kEraseRegion, u32({0x1F0000, 0x20000})),
     0xD1,
     stub::kBadAddress},
    {"READ_FLASH with packet size 0",
     {},
     packet(stub::kReadFlash, u32({0, 0x1000, 0, 1})),
     0xD2,
     stub::kBadLength},
    {"READ_FLASH with more packets in flight than it takes",
     {},
     packet(stub::kReadFlash, u32({0, 0x1000, 0x1000, stub::kMaxReadInFlight + 1})),
     0xD2,
     stub::kBadLength},
    {"an unknown command", {}, packet(0x55, u32({1})), 0x55, stub::kUnknownCommand},
};

class StubMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(StubMalformed, AnsweredWithItsCodeAndTheNextRequestStillAnswered) {
    const Malformed& row = GetParam();
    Stub stub;
    // Every setup request must be answered OK, which puts the engine in the state the malformed
    // request needs.
    for (const std::string& request : row.setup) stub.expectOk(request);
    Reply r = stub.call(row.request);
    EXPECT_EQ(r.op, row.op);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, row.code) << std::hex << int(r.code);
    // A READ_REG after the error shows the engine still serves requests. The test expects the
    // address XORed with 0x5A5A5A5A, e.g. 0x40001000 gives 0x1A5A4A5A.
    Reply next = stub.call(packet(stub::kReadReg, u32({0x40001000})));
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.value, 0x40001000u ^ 0x5A5A5A5Au);
}

INSTANTIATE_TEST_SUITE_P(Table, StubMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) {
                             std::string name;
                             // Keeps only letters and digits, as test parameter names require:
                             // "READ_REG with two words" becomes "READREGwithtwowords".
                             for (const char* c = info.param.name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// ---- The write paths ----

TEST(StubWrite, PlainAndCompressedImagesLandWithTheirMd5) {
    // A fill of 0x33, rather than the erased value 0xFF, makes it visible which bytes were erased,
    // written or left untouched.
    Stub stub('\x33');
    stub.fourMiB();
    std::string plain = randomBytes(0x9000, 1), packed = randomBytes(150000, 2);
    // 0x9000 bytes in 0x4000-byte blocks is 3 blocks, and the last one carries 0x3000 bytes of
    // padding.
    stub.write(0x3F0000, plain, 0x4000, false);
    stub.write(0x10000, packed, 0x4000, true);
    // The last block's padding past the region is not written, nor erased.
    EXPECT_EQ(stub.chip.flash.substr(0x3F0000, plain.size() + 0x3000),
              plain + std::string(0x3000, '\x33'));
    EXPECT_EQ(stub.chip.flash.substr(0x10000, packed.size()), packed);
    EXPECT_EQ(stub.md5(0x3F0000, plain.size()), md5Raw(plain));
    EXPECT_EQ(stub.md5(0x10000, packed.size()), md5Raw(packed));
    // The compressed region ends at its 4 KiB sector; what follows keeps its bytes.
    std::uint32_t end = 0x10000 + (packed.size() + 0xFFF) / 0x1000 * 0x1000;
    EXPECT_EQ(stub.chip.flash.substr(0x10000 + packed.size(), end - 0x10000 - packed.size()),
              std::string(end - 0x10000 - packed.size(), '\xFF'));
    EXPECT_EQ(stub.chip.flash[end], '\x33');
    // The byte just below the compressed region's start stays at the fill value.
    EXPECT_EQ(stub.chip.flash[0xFFFF], '\x33');
}

TEST(StubWrite, BlocksAreAcknowledgedBeforeTheFlashWorks) {
    Stub stub('\x33');
    // Announces 4 blocks of 0x4000 at offset 0, which together cover 0x10000 bytes.
    stub.expectOk(packet(stub::kFlashBegin, u32({0x10000, 4, 0x4000, 0, 0})));
    std::string image = randomBytes(0x10000, 3);
    // Only the receive side runs: two blocks are acknowledged with the flash untouched.
    for (std::uint32_t i = 0; i < 2; ++i)
        stub.send(block(stub::kFlashData, image.substr(i * 0x4000, 0x4000), i));
    auto acks = stub.replies();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1].status, 0);
    EXPECT_TRUE(stub.chip.calls.empty());
    // The third fills the last buffer: its acknowledgement waits for the first block's work.
    stub.send(block(stub::kFlashData, image.substr(0x8000, 0x4000), 2));
    // No acknowledgement can be sent until a buffer is freed.
    EXPECT_TRUE(stub.replies().empty());
    // One work() step erases the first 64 KiB block and writes block 0, which frees a buffer and
    // releases the held reply.
    ASSERT_TRUE(stub.engine->work());
    ASSERT_EQ(stub.replies().size(), 1u);
    // Nothing was erased at the begin: the region's 64 KiB block goes just ahead of its write.
    EXPECT_EQ(stub.chip.calls, (std::vector<std::string>{"erase64k 0x0", "write 0x0 16384"}));
    // expectOk settles, so the remaining writes complete before FLASH_END.
    stub.expectOk(block(stub::kFlashData, image.substr(0xC000), 3));
    stub.expectOk(packet(stub::kFlashEnd, u32({1})));
    EXPECT_EQ(stub.chip.flash.substr(0, 0x10000), image);
}

TEST(StubWrite, ARepeatedBlockIsAcknowledgedAndWrittenOnce) {
    Stub stub;
    stub.expectOk(kBegin1K);
    std::string first(0x400, '\x0F');
    stub.expectOk(block(stub::kFlashData, first, 0));
    // The same sequence number sent twice is acknowledged both times, but the write count below
    // shows it reaches the flash only once.
    stub.expectOk(block(stub::kFlashData, first, 0));
    stub.expectOk(block(stub::kFlashData, kBlock, 1));
    stub.expectOk(packet(stub::kFlashEnd, u32({1})));
    int writes = 0;
    // rfind(prefix, 0) == 0 tests for a prefix. The trailing space keeps an address such as
    // 0x100000 from matching.
    for (const auto& call : stub.chip.calls) writes += call.rfind("write 0x10000 ", 0) == 0;
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(stub.chip.flash.substr(0x10000, 0x800), first + kBlock);
}

TEST(StubWrite, ABlockRefusedForItsChecksumMaySimplyBeSentAgain) {
    Stub stub;
    stub.expectOk(kBegin1K);
    // kBlock's true checksum is 0xEF, since 0x400 equal bytes XOR to 0 and leave the seed
    // unchanged, so the 0 sent here fails.
    Reply bad = stub.call(packet(stub::kFlashData, u32({0x400, 0, 0, 0}) + kBlock, 0));
    EXPECT_EQ(bad.code, stub::kBadChecksum);
    stub.expectOk(block(stub::kFlashData, kBlock, 0));
    stub.expectOk(block(stub::kFlashData, kBlock, 1));
    stub.expectOk(packet(stub::kFlashEnd, u32({1})));
    EXPECT_EQ(stub.chip.flash.substr(0x10000, 0x800), kBlock + kBlock);
}

TEST(StubWrite, AFlashFailureIsReportedOnLaterReplies) {
    Stub stub;
    stub.expectOk(packet(stub::kFlashBegin, u32({0x3000, 3, 0x1000, 0, 0})));
    // Set after the begin, so only the block writes' erases fail.
    stub.chip.failErase = true;
    std::string page(0x1000, 'p');
    stub.expectOk(block(stub::kFlashData, page, 0));  // acknowledged before the erase fails
    // The failure from block 0's background work surfaces on every later reply: the next block,
    // WAIT_IDLE and SPI_FLASH_MD5.
    EXPECT_EQ(stub.call(block(stub::kFlashData, page, 1)).code, stub::kFlashFailed);
    EXPECT_EQ(stub.call(packet(stub::kWaitIdle, "")).code, stub::kFlashFailed);
    EXPECT_EQ(stub.call(packet(stub::kFlashMd5, u32({0, 0x1000, 0, 0}))).code, stub::kFlashFailed);
    // A new begin starts clean.
    stub.chip.failErase = false;
    // write() expects every step to be OK, which checks that the new begin cleared the earlier
    // failure.
    stub.write(0, page, 0x1000, false);
}

TEST(StubEraseLater, ErasesInTheBackgroundAroundTheImage) {
    Stub stub('\x33');
    stub.fourMiB();
    std::string image = randomBytes(0x6000, 4), packed = deflate(image);
    // Opens a compressed region of 0x6000 bytes in one 0x4000 block at 0x20000, spanning
    // 0x20000–0x26000.
    stub.expectOk(packet(stub::kDeflBegin, u32({0x6000, 1, 0x4000, 0x20000, 0})));
    // Answered at once, erased later; the part inside the open region is the region's own.
    for (auto [from, to] : {std::pair{0x0u, 0x21000u}, {0x26000u, 0x400000u}}) {
        stub.send(packet(stub::kEraseRegionLater, u32({from, to - from})));
        auto r = stub.replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, 0);
    }
    // Both erase requests were answered without touching the flash.
    EXPECT_TRUE(stub.chip.calls.empty());
    stub.send(block(stub::kDeflData, packed, 0));
    ASSERT_EQ(stub.replies().size(), 1u);
    // The queued block goes first, then the stretches, one erase a step.
    ASSERT_TRUE(stub.engine->work());
    // The first step inflates and writes the whole image.
    EXPECT_EQ(stub.chip.flash.substr(0x20000, 0x6000), image);
    ASSERT_TRUE(stub.engine->work());
    // The second step starts on the stretches with the 64 KiB block at 0.
    EXPECT_EQ(stub.chip.calls.back(), "erase64k 0x0");
    // WAIT_IDLE is expected to reply only after all queued erasing has finished, as the checks
    // below assume.
    Reply idle = stub.call(packet(stub::kWaitIdle, ""));
    EXPECT_EQ(idle.status, 0);
    EXPECT_EQ(stub.chip.flash.substr(0, 0x20000), std::string(0x20000, '\xFF'));
    EXPECT_EQ(stub.chip.flash.substr(0x20000, 0x6000), image);
    EXPECT_EQ(stub.chip.flash.substr(0x26000), std::string(0x3DA000, '\xFF'));
    int blocks = 0, sectors = 0;
    for (const auto& call : stub.chip.calls) {
        blocks += call.rfind("erase64k", 0) == 0;
        sectors += call.rfind("erase4k", 0) == 0;
    }
    // 0-0x20000 and 0x30000-0x400000 by 64 KiB; the image's 6 and 0x26000-0x30000's 10 by 4 KiB.
    EXPECT_EQ(blocks, 2 + 61);
    EXPECT_EQ(sectors, 6 + 10);
    stub.expectOk(packet(stub::kDeflEnd, u32({1})));
}

TEST(StubCommands, ReadFlashSendsPacketsAsTheHostAcknowledges) {
    Stub stub;
    std::string image = randomBytes(0x2800, 5);
    stub.write(0, image, 0x1000, false);
    // Words are offset 0, size 0x2800, packet size 0x1000, and 2 packets in flight, so two packets
    // are sent before any acknowledgement.
    stub.send(packet(stub::kReadFlash, u32({0, 0x2800, 0x1000, 2})));
    stub.settle();
    auto frames = stub.frames();
    ASSERT_EQ(frames.size(), 3u);  // the reply and two packets in flight
    std::string got = frames[1] + frames[2];
    // The host acknowledges with a byte count. 0x1000 lets one more packet out, the last 0x800
    // bytes.
    stub.receive(slipEncode(u32({0x1000})));
    stub.settle();
    frames = stub.frames();
    ASSERT_EQ(frames.size(), 1u);
    got += frames[0];
    // Acknowledging 0x2800, the full size, brings back the 16-byte digest instead of more data.
    stub.receive(slipEncode(u32({0x2800})));
    stub.settle();
    frames = stub.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(got, image);
    EXPECT_EQ(frames[0], md5Raw(image));
    // A SYNC afterwards shows the engine is back to reading requests.
    stub.expectOk(packet(stub::kSync, std::string(36, 'U')));
}

TEST(StubCommands, RegistersBaudRateAndRebootAfterTheReply) {
    Stub stub;
    stub.expectOk(
        packet(stub::kWriteReg, u32({0x60008000, 7, 0xFFFFFFFF, 0, 0x60008004, 8, 0xFFFFFFFF, 0})));
    EXPECT_EQ(stub.chip.calls,
              (std::vector<std::string>{"reg 0x60008000 0x7", "reg 0x60008004 0x8"}));
    // Words are the new rate 921600 and the old rate 115200, and the chip is expected to end up at
    // the new rate.
    stub.expectOk(packet(stub::kChangeBaudrate, u32({921600, 115200})));
    EXPECT_EQ(stub.chip.baud, 921600u);
    stub.write(0, kBlock, 0x400, false);
    // FLASH_END with word 0, unlike write()'s 1, is what the test expects to reboot the chip.
    stub.expectOk(packet(stub::kFlashEnd, u32({0})));
    EXPECT_TRUE(stub.chip.rebooted);
}

}  // namespace
}  // namespace flasher
