// The write path against a scripted ROM with a flash: block sizes, compressed and plain data,
// blocks the ROM does not confirm, and erasing only what the files leave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/flasher/fake_rom.h"
#include "tests/flasher/firmware_like.h"
#include "tools/flasher/deflate.h"
#include "tools/flasher/flash_write.h"

namespace flasher {
namespace {

using testing::FakeLink;
using testing::FakeRom;
using testing::FakeTime;
using testing::firmwareLike;
using ::testing::HasSubstr;
using ::testing::Not;

// One writer on a fake ROM, its lines kept.
struct Bench {
    FakeTime time;
    FakeRom rom;
    // Built after time and rom because members start in declaration order; moving these fields
    // would hand the link and loader unbuilt objects.
    FakeLink link{time, rom.script()};
    RomLoader loader{link, time};
    std::vector<std::string> lines;
    std::optional<FlashWriter> writer;  // one for the run, as in a session

    // Only the first call's compress flag takes effect: later calls reuse the writer made then,
    // with whatever it learned, such as a refused 4 KiB block size.
    void write(const FlashFile& file, bool compress) {
        if (!writer) {
            writer.emplace(
                loader, time, [this](const std::string& l) { lines.push_back(l); }, compress);
        }
        writer->write(file);
    }
    // True when the fake flash holds the file's bytes at its address; string compare returns 0
    // only for an exact match of that span.
    bool holds(const FlashFile& file) const {
        return rom.flash.compare(file.address, file.data.size(), file.data) == 0;
    }
    // A line starting with "Writing at 0x" is read from just after its '(' and stoi stops at the
    // first non-digit, so "Writing at 0x00010000... (45 %)" gives 45.
    std::vector<int> percents() const {
        std::vector<int> out;
        for (const auto& line : lines) {
            if (line.rfind("Writing at 0x", 0) == 0) {
                out.push_back(std::stoi(line.substr(line.find('(') + 1)));
            }
        }
        return out;
    }
    // Lines reporting a block the ROM did not confirm; the tests expect one per retry.
    std::vector<std::string> retryLines() const {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.find("was not confirmed") != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

// Formats a begin as the fake ROM records it: offset and size as at least five hex digits, block
// count in decimal, block size in hex; beginText("BEGIN", 0x2000, 0xE000, 56, 0x400) gives "BEGIN
// 0x02000 0x0e000 56 0x400".
std::string beginText(const char* kind, std::uint32_t offset, std::uint32_t size,
                      std::uint32_t blocks, std::uint32_t blockSize) {
    char text[96];
    std::snprintf(text, sizeof text, "%s 0x%05x 0x%05x %u 0x%x", kind, offset, size, blocks,
                  blockSize);
    return text;
}

// Rounds up: 0x1800 bytes at 0x1000 gives 2, 0xE000 at 0x400 gives 56, zero bytes gives zero.
std::uint32_t blocks(std::size_t bytes, std::uint32_t blockSize) {
    return static_cast<std::uint32_t>((bytes + blockSize - 1) / blockSize);
}

// Each of the four runs writes two files through one writer: plain or compressed, against a ROM
// that accepts 4 KiB blocks or one whose limit is kFlashBlockSize.
TEST(FlashWriter, FourKiBBlocksAndOneKiBForARomThatRefusesThem) {
    const FlashFile first{0, "app", firmwareLike(0x5000)};
    const FlashFile second{0x20000, "data", firmwareLike(0x1800, 9)};
    for (const bool compress : {false, true}) {
        for (const std::uint32_t romMax : {kLargeFlashBlockSize, kFlashBlockSize}) {
            const std::string what = std::string(compress ? "compressed" : "plain") +
                                     ", ROM takes " + std::to_string(romMax);
            Bench bench;
            bench.rom.maxBlockSize = romMax;
            std::vector<int> percents;
            for (const FlashFile* file : {&first, &second}) {
                // Cleared per file so the verification, rate and progress checks see only this
                // file's lines, while percents gathers the whole run.
                bench.lines.clear();
                bench.write(*file, compress);
                EXPECT_TRUE(bench.holds(*file)) << what;
                EXPECT_THAT(bench.lines, ::testing::Contains("Hash of data verified.")) << what;
                // Compressed writes report an effective rate, plain ones only kbit/s.
                EXPECT_THAT(bench.lines, ::testing::Contains(
                                             HasSubstr(compress ? "(effective " : " kbit/s)...")))
                    << what;
                const auto filePercents = bench.percents();
                // Progress never goes back within a file and ends at 100.
                EXPECT_TRUE(std::is_sorted(filePercents.begin(), filePercents.end())) << what;
                EXPECT_EQ(filePercents.back(), 100) << what;
                percents.insert(percents.end(), filePercents.begin(), filePercents.end());
            }

            // The ROM's begin: uncompressed size, blocks of what is sent, the block size.
            const char* kind = compress ? "DEFL_BEGIN" : "BEGIN";
            // The block count covers the bytes actually sent, so a compressed file counts blocks
            // of its compressed image while the size field stays the uncompressed 0x5000 or
            // 0x1800.
            auto sent = [&](const FlashFile& f, std::uint32_t blockSize) {
                return blocks(compress ? compressImage(f.data).size() : f.data.size(), blockSize);
            };
            std::vector<std::string> expected;
            // The writer always asks for 4 KiB first; plain, that is blocks(0x5000, 0x1000) = 5.
            expected.push_back(beginText(kind, 0, 0x5000, sent(first, 0x1000), 0x1000));
            if (romMax == kFlashBlockSize) {
                // Refused once; from then on 1 KiB without asking again.
                expected.push_back(beginText(kind, 0, 0x5000, sent(first, 0x400), 0x400));
            }
            // The second file begins straight at romMax, because the writer kept the size it fell
            // back to.
            expected.push_back(beginText(kind, 0x20000, 0x1800, sent(second, romMax), romMax));
            EXPECT_EQ(bench.rom.begins, expected) << what;

            std::size_t dataBlocks = 0;
            // Each data request carries 16 bytes before its block. Plain blocks are always exactly
            // romMax, so a short last block goes out padded, while compressed blocks may be
            // shorter. Since the 1 KiB case also requires romMax here, no data went out under the
            // refused begin.
            for (const auto& r : bench.link.requests) {
                if (r.op != op::flashData && r.op != op::flashDeflData) continue;
                ++dataBlocks;
                EXPECT_TRUE(compress ? r.data.size() - 16 <= romMax : r.data.size() - 16 == romMax)
                    << what;
            }
            // One progress line per data block, over both files.
            EXPECT_EQ(percents.size(), dataBlocks) << what;
        }
    }
}

// In each case one block fails, by an error code or a lost reply; the writer must issue one new
// begin on a 4 KiB boundary and still finish with a verified hash.
TEST(FlashWriter, ABlockNotConfirmedIsWrittenAgainFromANewBegin) {
    struct Case {
        const char* what;
        bool compress;
        std::uint32_t romMax;
        int block;             // the data block that fails, counted from 1
        std::uint8_t code;     // 0: its reply is lost
        std::size_t holdBack;  // the ROM's pieces of inflated data
        const char* failedAt;  // where the line says the failed block starts
        std::int64_t restart;  // where writing starts again; -1: past 0, checked by MD5
    };
    // Plain 4 KiB: block 3 starts at 0x10000 + 2 × 0x1000 = 0x12000, and writing resumes there; at
    // 1 KiB, block 6 starts at 0x11400 and resumes at its sector, 0x11000.
    const Case cases[] = {
        {"checksum, 4 KiB", false, 0x1000, 3, 0x07, 0x8000, "0x00012000", 0x12000},
        {"write failed, 4 KiB", false, 0x1000, 1, 0x08, 0x8000, "0x00010000", 0x10000},
        // 1 KiB blocks: a begin must start a sector, so the sector's earlier blocks go again.
        {"lost reply, 1 KiB", false, 0x400, 6, 0, 0x8000, "0x00011400", 0x11000},
        {"checksum, compressed", true, 0x1000, 12, 0x07, 0x8000, nullptr, -1},
        {"lost reply, compressed 1 KiB", true, 0x400, 40, 0, 0x8000, nullptr, -1},
        // A ROM that has written less than its pieces promise: the whole file goes again.
        {"ROM writing late", true, 0x1000, 12, 0x07, 0x40000, nullptr, 0x10000},
    };
    const FlashFile file{0x10000, "app", firmwareLike(0x28000)};
    for (const auto& c : cases) {
        Bench bench;
        bench.rom.maxBlockSize = c.romMax;
        bench.rom.holdBack = c.holdBack;
        // A nonzero code makes the ROM answer that block with it; zero drops the reply instead.
        if (c.code) {
            bench.rom.refuse[c.block] = c.code;
        } else {
            bench.rom.lose.insert(c.block);
        }
        bench.write(file, c.compress);
        EXPECT_TRUE(bench.holds(file)) << c.what;
        EXPECT_THAT(bench.lines, ::testing::Contains("Hash of data verified.")) << c.what;
        // A recovered block is reported without the word error anywhere.
        for (const auto& line : bench.lines) EXPECT_THAT(line, Not(HasSubstr("error"))) << c.what;
        // Blocks written twice must not push progress past 100.
        for (int percent : bench.percents()) EXPECT_LE(percent, 100) << c.what;

        // The first begin, its 1 KiB form if refused, and the new one.
        ASSERT_EQ(bench.rom.begins.size(), c.romMax == 0x400 ? 3u : 2u) << c.what;
        const std::string& again = bench.rom.begins.back();
        // stoul in base 16 accepts the leading 0x and stops at the following space, so "BEGIN
        // 0x12000 0x26000 ..." yields 0x12000.
        const std::uint32_t restart = std::stoul(again.substr(again.find("0x")), nullptr, 16);
        if (c.restart >= 0) {
            EXPECT_EQ(restart, c.restart) << c.what;
        } else {
            // Compressed cases only require a start past the file's first byte and on a 4 KiB
            // boundary.
            EXPECT_GT(restart, file.address) << c.what;
            EXPECT_EQ(restart % 0x1000, 0u) << c.what;
        }
        // The new begin covers the rest of the file.
        char head[64];
        // The size runs from the restart to the file's end: 0x10000 + 0x28000 − 0x12000 = 0x26000
        // in the first case.
        std::snprintf(head, sizeof head, "%s 0x%05x 0x%05x ", c.compress ? "DEFL_BEGIN" : "BEGIN",
                      restart, file.address + 0x28000 - restart);
        EXPECT_THAT(again, ::testing::StartsWith(head)) << c.what;

        const auto retries = bench.retryLines();
        ASSERT_EQ(retries.size(), 1u) << c.what;
        char tail[96];
        // The retry line shows the restart with eight hex digits, as in 0x00012000.
        std::snprintf(tail, sizeof tail, "; writing again from 0x%08x (retry 1 of 3)...", restart);
        EXPECT_THAT(retries[0], ::testing::EndsWith(tail)) << c.what;
        // Only plain cases name the failed block's address.
        if (c.failedAt) {
            EXPECT_THAT(retries[0], ::testing::StartsWith(std::string("Block at ") + c.failedAt +
                                                          " was not confirmed: "))
                << c.what;
        }
    }
}

// Replies to data blocks 2 through 99 are lost, enough that all three retries fail; the writer
// then throws LoaderTimeout without verifying.
TEST(FlashWriter, GivesUpAfterThreeRetries) {
    for (const bool compress : {false, true}) {
        Bench bench;
        for (int n = 2; n < 100; ++n) bench.rom.lose.insert(n);
        const FlashFile file{0, "app", firmwareLike(0x6000)};
        EXPECT_THROW(bench.write(file, compress), LoaderTimeout) << compress;
        const auto retries = bench.retryLines();
        ASSERT_EQ(retries.size(), 3u) << compress;
        EXPECT_THAT(retries[2], HasSubstr("(retry 3 of 3)")) << compress;
        EXPECT_THAT(bench.lines, Not(::testing::Contains("Hash of data verified.")));
    }
}

// Gaps come back in address order whatever the files' order, and a file's end is rounded up to 4
// KiB: "a" ends at 0x1800, so the first gap runs from 0x2000 to 0x10000 (0xE000) and the second
// from 0x13000 to 0x400000 (0x3ED000). No files leaves the whole flash as one gap; full cover
// leaves none.
TEST(EraseOnce, OnlyWhatNoFileCovers) {
    struct Case {
        const char* what;
        std::vector<FlashFile> files;
        std::vector<FlashRegion> gaps;
    };
    const Case cases[] = {
        {"nothing", {}, {{0, 0x400000}}},
        {"two files, unordered",
         {{0x10000, "b", std::string(0x3000, 'b')}, {0, "a", std::string(0x1800, 'a')}},
         {{0x2000, 0xE000}, {0x13000, 0x3ED000}}},
        {"to the end", {{0x3FF000, "z", std::string(0x1000, 'z')}}, {{0, 0x3FF000}}},
        {"all", {{0, "all", std::string(0x400000, 'x')}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(uncoveredRegions(c.files, 0x400000), c.gaps) << c.what;
}

// Gaps are erased by plain 1 KiB begins while the files' own begins cover their sectors; the flash
// must end as 0xFF with the files laid over it.
TEST(EraseOnce, EraseAllLeavesTheSameFlashWithEachSectorErasedOnce) {
    for (const bool eraseOnly : {false, true}) {
        FakeTime time;
        FakeRom rom;
        FakeLink link(time, rom.script());
        SessionPlan plan;
        plan.resets = {ResetSequence{"none", {}}};
        plan.eraseAll = !eraseOnly;
        plan.eraseOnly = eraseOnly;
        if (!eraseOnly) {
            plan.files = {{0, "boot", firmwareLike(0x1800)},
                          {0x10000, "app", firmwareLike(0x3000)}};
        }
        std::vector<std::string> lines;
        runSession(link, time, plan, [&](const std::string& l) { lines.push_back(l); });

        // 4u << 20 is the 4 MiB flash, 0x400000, filled as erased bytes.
        std::string expected(4u << 20, '\xFF');
        for (const auto& f : plan.files) expected.replace(f.address, f.data.size(), f.data);
        EXPECT_TRUE(rom.flash == expected) << eraseOnly;
        const std::vector<std::string> begins =
            eraseOnly
                ? std::vector<std::string>{beginText("BEGIN", 0, 0x400000, 4096, 0x400)}
                : std::vector<std::string>{beginText("BEGIN", 0x2000, 0xE000, 56, 0x400),
                                           beginText("BEGIN", 0x13000, 0x3ED000, 4020, 0x400)};
        // Checked first so the slice below cannot run past the recorded begins.
        ASSERT_GE(rom.begins.size(), begins.size());
        EXPECT_EQ(std::vector<std::string>(rom.begins.begin(), rom.begins.begin() + begins.size()),
                  begins);
        // After the erase begins comes exactly one begin per file.
        EXPECT_EQ(rom.begins.size(), begins.size() + plan.files.size());
        EXPECT_THAT(lines, ::testing::Contains("Erasing flash (this may take a while)..."));
        EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Chip erase completed successfully in ")));
    }
}

}  // namespace
}  // namespace flasher
