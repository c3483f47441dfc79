// The RAM program's path against a scripted chip: its upload and greeting, the fall back to the
// ROM loader, blocks sent again, and the background erase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/flasher/fake_rom.h"
#include "tests/flasher/firmware_like.h"
#include "tools/flasher/flash_session.h"
#include "tools/flasher/stub_upload.h"
#include "tools/flasher/stub_write.h"

namespace flasher {
namespace {

using testing::FakeLink;
using testing::FakeRom;
using testing::FakeTime;
using testing::firmwareLike;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Request;

const std::string kCode(0x2000, '\x13');  // two MEM_DATA blocks: 0x1800 and 0x800
const std::string kData(0x100, '\x5A');
const StubSegment kSegments[] = {{0x40380000, kCode}, {0x3FC88000, kData}};
// The entry lies 0x10 into the code segment. MEM_END carries it, as seen in the upload and
// greeting tests.
const StubImage kStub{0x40380010, kSegments};

// A session against a scripted chip whose reset (RTS) restarts it.
struct Board {
    std::vector<std::string> timeline;
    FakeTime time{&timeline};
    FakeRom rom;
    // Members are built in the order they are declared, so time and rom already exist when link
    // takes them, and all three share timeline.
    FakeLink link{time, rom.script(), &timeline};
    std::vector<std::string> lines;
    std::string failure;
    int resets = 0;

    Board() {
        // Counts each reset and runs the ROM's hook, so the scripted chip starts over as a real
        // one does on RTS.
        link.onReset = [this] {
            ++resets;
            rom.resetHook()();
        };
    }
    void run(const SessionPlan& plan) {
        // Any exception is kept as text, so tests check failure == "" and can print the message
        // when it is not.
        try {
            runSession(link, time, plan, [&](const std::string& l) { lines.push_back(l); });
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // The flash commands in order, a run of data blocks as one "DATA".
    std::vector<std::string> flashOps() const {
        std::vector<std::string> ops;
        for (const auto& r : link.requests) {
            const char* name = nullptr;
            switch (r.op) {
                case op::flashBegin:
                case op::flashDeflBegin:
                    name = "BEGIN";
                    break;
                case op::flashData:
                case op::flashDeflData:
                    name = "DATA";
                    break;
                case op::spiFlashMd5:
                    name = "MD5";
                    break;
                case op::eraseFlash:
                    name = "ERASE_FLASH";
                    break;
                case op::eraseRegionLater:
                    name = "ERASE_LATER";
                    break;
                case op::waitIdle:
                    name = "WAIT_IDLE";
                    break;
            }
            // Requests outside the switch, such as syncs and memory uploads, leave name null and
            // are dropped.
            if (!name) continue;
            // A "DATA" is pushed only if the last entry is not already "DATA", so BEGIN, DATA,
            // DATA, MD5 becomes BEGIN, DATA, MD5.
            if (ops.empty() || ops.back() != "DATA" || std::string(name) != "DATA") {
                ops.push_back(name);
            }
        }
        return ops;
    }
    bool sent(std::uint8_t op) const {
        return std::any_of(link.requests.begin(), link.requests.end(),
                           [&](const Request& r) { return r.op == op; });
    }
};

// One classic reset with a 50 ms hold, 460800 baud, and kStub as the program to upload.
SessionPlan stubPlan(std::vector<FlashFile> files, bool eraseAll) {
    SessionPlan plan;
    plan.resets = {classicReset(Milliseconds(50))};
    plan.baud = 460800;
    plan.eraseAll = eraseAll;
    plan.files = std::move(files);
    plan.stub = &kStub;
    return plan;
}

std::string flashAfter(const std::vector<FlashFile>& files, std::string before) {
    // Each file is laid over the starting contents at its address. If files overlap, the later one
    // wins.
    for (const auto& f : files) before.replace(f.address, f.data.size(), f.data);
    return before;
}

TEST(StubUpload, SegmentsGoInBlocksAtTheNewRateAndTheProgramWritesAfterItsGreeting) {
    Board board;
    const std::vector<FlashFile> files = {{0x10000, "app", firmwareLike(0x9100, 5)}};
    board.run(stubPlan(files, false));
    ASSERT_EQ(board.failure, "");
    // The 0x2000 code segment needs two blocks of at most 0x1800 and the 0x100 data segment needs
    // one. MEM_END then carries the entry point.
    EXPECT_EQ(board.rom.mem,
              (std::vector<std::string>{"MEM_BEGIN 0x40380000 0x2000 2 0x1800", "MEM_DATA 0 0x1800",
                                        "MEM_DATA 1 0x800", "MEM_BEGIN 0x3fc88000 0x100 1 0x1800",
                                        "MEM_DATA 0 0x100", "MEM_END 0x40380010"}));
    // The ROM's baud change (new, 0) comes first; the program keeps the rate.
    const auto& requests = board.link.requests;
    const auto baud = std::find_if(requests.begin(), requests.end(),
                                   [](const Request& r) { return r.op == op::changeBaudRate; });
    const auto upload = std::find_if(requests.begin(), requests.end(),
                                     [](const Request& r) { return r.op == op::memBegin; });
    ASSERT_NE(baud, requests.end());
    EXPECT_EQ(baud->data, words({460800, 0}));
    // Iterators over one vector compare by position, so this checks that the rate changed before
    // the first MEM_BEGIN.
    EXPECT_LT(baud, upload);
    EXPECT_EQ(board.link.bauds, std::vector<unsigned>{460800});

    std::vector<std::string> stubLines;
    for (const auto& line : board.lines) {
        // "tub" matches both "Stub" and "stub"; lines starting "Enabling" are kept as well.
        if (line.find("tub") != std::string::npos || line.rfind("Enabling", 0) == 0) {
            stubLines.push_back(line);
        }
    }
    EXPECT_EQ(stubLines,
              (std::vector<std::string>{"Uploading stub...", "Running stub...", "Stub running...",
                                        "Enabling default SPI flash mode..."}));
    // The program's begin: no erase there, 16 KiB blocks; it erased just what it wrote.
    ASSERT_EQ(board.rom.begins.size(), 1u);
    // 0x09100 is the file's size. The begin ends with a block size of 0x4000.
    EXPECT_THAT(board.rom.begins[0], ::testing::StartsWith("STUB_DEFL_BEGIN 0x10000 0x09100 "));
    EXPECT_THAT(board.rom.begins[0], ::testing::EndsWith(" 0x4000"));
    // The scripted flash starts all zeros. Erasing whole 4 KiB sectors rounds 0x9100 up to 0xA000,
    // so from 0x19100 to 0x1A000 the flash stays 0xFF.
    std::string expected = flashAfter(files, std::string(4u << 20, '\0'));
    expected.replace(0x19100, 0xF00, 0xF00, '\xFF');  // the last sector's tail
    EXPECT_TRUE(board.rom.flash == expected);
    EXPECT_THAT(board.lines, ::testing::Contains("Hash of data verified."));
}

TEST(StubUpload, TheGreetingIsAwaitedAmongOtherBytesForOneSecondAtMost) {
    for (const bool greets : {true, false}) {
        FakeTime time;
        FakeLink link(time, [&](const Request& r) {
            // Boot text and a sync reply come before the greeting. When greets is false the last
            // packet is not the greeting, so it cannot count.
            return testing::romReply(r.op) + "boot text\r\n" + testing::romReply(op::sync) +
                   (greets ? slipEncode("OHAI") : slipEncode("OHAI!"));
        });
        RomLoader loader(link, time);
        const auto start = time.now();
        if (greets) {
            EXPECT_NO_THROW(startStub(loader, kStub));
            // The greeting is already waiting, so no simulated time passes.
            EXPECT_EQ(time.now(), start);
        } else {
            EXPECT_THROW(startStub(loader, kStub), LoaderTimeout);
            // Without a greeting the wait lasts exactly kGreetingLimit before LoaderTimeout.
            EXPECT_EQ(time.now() - start, kGreetingLimit);
        }
        ASSERT_EQ(link.requests.size(), 1u);
        // The only request is MEM_END, carrying the words {0, entry}.
        EXPECT_EQ(link.requests[0].data, words({0, 0x40380010}));
    }
}

TEST(StubFallback, TheRomLoaderWritesEverythingAgainAfterOneLine) {
    struct Case {
        const char* what;
        FakeRom::Stub stub;
        bool refuseMemBegin;
        int diesAtBlock;
        const char* line;
        bool reset;  // the chip is reset to reach the ROM loader again
    };
    const Case cases[] = {
        {"never greets", FakeRom::Stub::silent, false, 0,
         "Stub did not start: no greeting within 1.0 s. Continuing with the ROM loader.", true},
        {"answers in the ROM's layout", FakeRom::Stub::romLayout, false, 0,
         "Stub failed: malformed reply to command 13 (4 bytes of data and status, 2 expected). "
         "Continuing with the ROM loader.",
         true},
        {"stops answering after the erase began", FakeRom::Stub::greets, false, 3,
         "Stub failed: no reply to command 0x11 within ", true},
        // The ROM kept control: no reset needed.
        {"the ROM refuses the upload", FakeRom::Stub::greets, true, 0,
         "Stub did not start: the ROM refused command 0x05 with code 0x05 (invalid message). "
         "Continuing with the ROM loader.",
         false},
    };
    // One file at 0 of 0x19000 bytes with erase-all, so after the fallback the flash must equal
    // the file followed by 0xFF.
    const std::vector<FlashFile> files = {{0, "fw", firmwareLike(0x19000, 5)}};
    for (const auto& c : cases) {
        Board board;
        board.rom.stub = c.stub;
        board.rom.refuseMemBegin = c.refuseMemBegin;
        // 0 leaves the program answering. The third case stops it at block 3, after its background
        // erase was queued.
        board.rom.stubDiesAtBlock = c.diesAtBlock;
        board.run(stubPlan(files, true));
        EXPECT_EQ(board.failure, "") << c.what;
        EXPECT_TRUE(board.rom.flash == flashAfter(files, std::string(4u << 20, '\xFF'))) << c.what;
        EXPECT_EQ(std::count(board.lines.begin(), board.lines.end(), "Hash of data verified."), 1)
            << c.what;
        std::vector<std::string> said;
        for (const auto& line : board.lines) {
            if (line.find("Continuing with the ROM loader.") != std::string::npos) {
                said.push_back(line);
            }
            EXPECT_THAT(line, Not(HasSubstr("error"))) << c.what;
        }
        ASSERT_EQ(said.size(), 1u) << c.what;
        EXPECT_THAT(said[0], ::testing::StartsWith(c.line)) << c.what;
        // The reset to connect, the one to reach the ROM again, and the hard reset at the end.
        EXPECT_EQ(board.resets, c.reset ? 3 : 2) << c.what;
        // Back at 115200 after the reset, then the plan's rate again.
        const std::vector<unsigned> bauds =
            c.reset ? std::vector<unsigned>{460800, 115200, 460800} : std::vector<unsigned>{460800};
        EXPECT_EQ(board.link.bauds, bauds) << c.what;
        // The ROM's own begins erase the whole flash, whatever the program did before.
        std::uint64_t romErased = 0;
        for (const auto& begin : board.rom.begins) {
            if (begin.rfind("STUB_", 0) == 0) continue;
            // Each ROM begin has the form "<name> <address> <size> ...". The token after the
            // address is read as hex and rounded up to 4 KiB, so 0x1001 counts as 0x2000.
            romErased +=
                (std::stoul(begin.substr(begin.find(' ', begin.find("0x")) + 1), nullptr, 16) +
                 0xFFF) /
                0x1000 * 0x1000;
        }
        EXPECT_EQ(romErased, 4u << 20) << c.what;
    }
}

// Both cases must send no MEM_BEGIN, MEM_DATA or MEM_END and print no line that mentions the stub.
TEST(StubSession, NoStubAndTheBuiltInUsbStayWithTheRomAndSayNothingOfIt) {
    for (const bool usb : {false, true}) {
        Board board;
        SessionPlan plan = stubPlan({{0, "fw", firmwareLike(0x3000, 5)}}, true);
        if (usb) {
            plan.usbJtag = true;
        } else {
            plan.stub = nullptr;
        }
        board.run(plan);
        EXPECT_EQ(board.failure, "") << usb;
        EXPECT_FALSE(board.sent(op::memBegin) || board.sent(op::memData) || board.sent(op::memEnd))
            << usb;
        for (const auto& line : board.lines) EXPECT_THAT(line, Not(HasSubstr("tub"))) << usb;
        EXPECT_THAT(board.lines, ::testing::Contains("Hash of data verified.")) << usb;
    }
}

TEST(StubSession, EraseAllQueuesWhatNoFileCoversAndWaitsForItBeforeTheCheck) {
    const std::vector<FlashFile> files = {{0, "boot", firmwareLike(0x1800, 5)},
                                          {0x10000, "app", firmwareLike(0x3000, 7)}};
    Board board;
    board.run(stubPlan(files, true));
    ASSERT_EQ(board.failure, "");
    EXPECT_EQ(board.flashOps(),
              (std::vector<std::string>{"BEGIN", "ERASE_LATER", "ERASE_LATER", "DATA", "WAIT_IDLE",
                                        "MD5", "BEGIN", "DATA", "MD5"}));
    EXPECT_EQ(board.rom.laterErases,
              (std::vector<std::string>{"0x2000 0xe000", "0x13000 0x3ed000"}));
    EXPECT_TRUE(board.rom.flash == flashAfter(files, std::string(4u << 20, '\xFF')));
    EXPECT_THAT(board.lines, ::testing::Contains(HasSubstr("Chip erase completed successfully")));

    // erase_flash: the program's own command.
    Board eraser;
    SessionPlan plan = stubPlan({}, false);
    // With no files and eraseOnly set, the session sends only the program's ERASE_FLASH.
    plan.eraseOnly = true;
    eraser.run(plan);
    ASSERT_EQ(eraser.failure, "");
    EXPECT_EQ(eraser.flashOps(), std::vector<std::string>{"ERASE_FLASH"});
    EXPECT_EQ(eraser.rom.flash, std::string(4u << 20, '\xFF'));
}

TEST(StubLoader, EachLimitCoversTheWorkQueuedAheadOfItsCommand) {
    const std::string block(kStubBlockSize, '\x42');
    struct Case {
        const char* what;
        std::function<void(StubLoader&)> before;  // answered
        std::function<void(StubLoader&)> call;    // never answered
        Milliseconds limit;
    };
    // Each limit is a 3 s base plus the work already queued. 4 MiB of background erase at 30 s per
    // MiB is 120 s.
    const Case cases[] = {
        {"WAIT_IDLE behind a 4 MiB background erase, 30 s per MiB",
         [](StubLoader& s) { s.eraseRegionLater(0, 4 << 20); }, [](StubLoader& s) { s.waitIdle(); },
         Milliseconds(3000 + 120000)},
        // A begin waits for the blocks before it, not for the background erase.
        {"a begin after the background erase was queued",
         [](StubLoader& s) { s.eraseRegionLater(0, 4 << 20); },
         [](StubLoader& s) { s.flashBegin(true, 0x10000, 4, 0); }, Milliseconds(3000)},
        // Each block: 2 s for a 64 KiB erase, then 70 s per MiB to erase and program.
        {"a data block behind two queued blocks",
         [&](StubLoader& s) {
             s.flashData(false, block, 0, kStubBlockSize);
             s.flashData(false, block, 1, kStubBlockSize);
         },
         [&](StubLoader& s) { s.flashData(false, block, 2, kStubBlockSize); },
         Milliseconds(3000 + 3 * (2000 + 1093))},
        {"MD5 of 4 MiB after the blocks were waited for",
         [&](StubLoader& s) {
             s.flashData(false, block, 0, kStubBlockSize);
             s.waitIdle();
         },
         [](StubLoader& s) { s.flashMd5(0, 4 << 20); }, Milliseconds(32000)},
        {"ERASE_FLASH of 4 MiB", [](StubLoader&) {}, [](StubLoader& s) { s.eraseFlash(4 << 20); },
         Milliseconds(120000)},
    };
    for (const auto& c : cases) {
        FakeTime time;
        bool silent = false;
        // Replies stop once before() has run, so only the timed call goes unanswered.
        FakeLink link(time, [&](const Request& r) {
            return silent ? std::string() : testing::stubReply(r.op);
        });
        RomLoader loader(link, time);
        StubLoader stub(loader);
        c.before(stub);
        silent = true;
        const auto start = time.now();
        EXPECT_THROW(c.call(stub), LoaderTimeout) << c.what;
        // Simulated time, so the limit is checked to the millisecond.
        EXPECT_EQ(time.now() - start, c.limit) << c.what;
    }
}

// One writer on a running program, its lines kept.
struct StubBench {
    FakeTime time;
    FakeRom rom;
    FakeLink link{time, rom.script()};
    RomLoader loader{link, time};
    // Optional so the StubLoader is made only after rom.startStub() has put the script into
    // program mode.
    std::optional<StubLoader> stub;
    std::vector<std::string> lines;

    StubBench() {
        rom.startStub();
        stub.emplace(loader);
    }
    void write(const FlashFile& file, bool compress) {
        // A new writer for each write, so no retry count carries over between files.
        StubWriter writer(
            *stub, time, [this](const std::string& l) { lines.push_back(l); }, compress);
        writer.write(file);
    }
    std::vector<std::string> retryLines() const {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.find("was not confirmed") != std::string::npos) out.push_back(line);
        }
        return out;
    }
    // The sequence numbers of the data blocks sent, in order.
    std::vector<std::uint32_t> sequences() const {
        std::vector<std::uint32_t> out;
        for (const auto& r : link.requests) {
            if (r.op == op::flashData || r.op == op::flashDeflData) {
                // The sequence number is the 32-bit word at byte 4 of a data request.
                out.push_back(testing::u32At(r.data, 4));
            }
        }
        return out;
    }
};

TEST(StubWriter, ABlockRefusedOrUnansweredGoesAgainAndAKeptFailureBeginsAgain) {
    struct Case {
        const char* what;
        bool compress;
        int block;          // the data block that fails, counted from 1
        std::uint8_t code;  // 0: its reply is lost
        const char* tail;   // how the retry line ends
        std::vector<std::uint32_t> sequences;
    };
    // The file is 0x12000 bytes, five 16 KiB blocks with sequences 0 to 4. Failing block 3
    // (sequence 2) sends sequence 2 twice; losing block 2 sends sequence 1 twice.
    const Case cases[] = {
        {"checksum refused, plain",
         false,
         3,
         0xC1,
         "; sending it again (retry 1 of 3)...",
         {0, 1, 2, 2, 3, 4}},
        {"reply lost, plain",
         false,
         2,
         0,
         "; sending it again (retry 1 of 3)...",
         {0, 1, 1, 2, 3, 4}},
        {"reply lost, compressed", true, 2, 0, "; sending it again (retry 1 of 3)...", {}},
        {"flash failed, compressed",
         true,
         2,
         0xC4,
         "; writing again from 0x00010000 (retry 1 of 3)...",
         {}},
    };
    const FlashFile file{0x10000, "app", firmwareLike(0x12000, 5)};
    for (const auto& c : cases) {
        StubBench bench;
        if (c.code) {
            // A nonzero code makes that block's reply a refusal. Code 0 drops its reply.
            bench.rom.refuse[c.block] = c.code;
        } else {
            bench.rom.lose.insert(c.block);
        }
        bench.write(file, c.compress);
        EXPECT_EQ(bench.rom.flash.compare(file.address, file.data.size(), file.data), 0) << c.what;
        EXPECT_THAT(bench.lines, ::testing::Contains("Hash of data verified.")) << c.what;
        const auto retries = bench.retryLines();
        ASSERT_EQ(retries.size(), 1u) << c.what;
        EXPECT_THAT(retries[0], ::testing::EndsWith(c.tail)) << c.what;
        EXPECT_THAT(retries[0], Not(HasSubstr("error"))) << c.what;
        // Only a flash failure (0xC4) starts the file again with a second begin. The other faults
        // resend just one block.
        const std::size_t begins = c.code == 0xC4 ? 2 : 1;
        EXPECT_EQ(bench.rom.begins.size(), begins) << c.what;
        if (!c.sequences.empty()) {
            EXPECT_EQ(bench.sequences(), c.sequences) << c.what;
        }
        // Compressed block numbers are not listed, but a lost reply must send the same sequence
        // again.
        if (c.compress && c.code == 0) {
            // The same block again, never the next one.
            const auto seqs = bench.sequences();
            EXPECT_EQ(seqs[1], seqs[2]) << c.what;
        }
    }
}

TEST(StubWriter, GivesUpAfterThreeRetries) {
    StubBench bench;
    // Every reply from block 2 on is lost, so each resend fails too.
    for (int n = 2; n < 100; ++n) bench.rom.lose.insert(n);
    EXPECT_THROW(bench.write({0, "app", firmwareLike(0x9000, 5)}, false), LoaderTimeout);
    const auto retries = bench.retryLines();
    // Three retries are allowed; the next loss ends the write with LoaderTimeout and without the
    // hash check.
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_THAT(retries[2], HasSubstr("(retry 3 of 3)"));
    EXPECT_THAT(bench.lines, Not(::testing::Contains("Hash of data verified.")));
}

}  // namespace
}  // namespace flasher
