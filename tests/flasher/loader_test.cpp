// The ROM loader's command exchange and a whole session against a scripted board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/flasher/fake_link.h"
#include "tools/flasher/esp32c3.h"
#include "tools/flasher/flash_session.h"
#include "tools/flasher/md5.h"
#include "tools/flasher/rom_loader.h"

namespace flasher {
namespace {

using testing::FakeLink;
using testing::FakeTime;
using testing::Request;
using testing::romReply;

// The script answers the single READ_REG with two stale SYNC replies and a line of boot text
// before the matching reply. The loader has to pass over frames for another op and over text
// outside any frame, and it must return 0x1B31506F from the matching reply. It must do this
// without sending the request again, which is why exactly one request is expected.
TEST(RomLoader, SkipsNoiseAndOtherRepliesAndReadsTheValue) {
    FakeTime time;
    FakeLink link(time, [](const Request& r) {
        // Stale SYNC answers and boot text come before the reply asked for.
        return romReply(op::sync) + "waiting for download\r\n" + romReply(op::sync) +
               romReply(r.op, {}, 0x1B31506F);
    });
    RomLoader loader(link, time);
    EXPECT_EQ(loader.readReg(0x40001000), 0x1B31506Fu);
    ASSERT_EQ(link.requests.size(), 1u);
    // The request's data must be the address packed by words and nothing else, with no padding and
    // no extra fields.
    EXPECT_EQ(link.requests[0].data, words({0x40001000}));
}

TEST(RomLoader, FailureStatusCarriesTheRomCode) {
    FakeTime time;
    // Every reply carries status 1 and error code 0x07, so the very first command fails.
    FakeLink link(time, [](const Request& r) { return romReply(r.op, {}, 0, 1, 0x07); });
    RomLoader loader(link, time);
    try {
        // The block is one full kFlashBlockSize of 0x5A bytes with sequence number 0.
        loader.flashData(std::string(kFlashBlockSize, '\x5A'), 0);
        FAIL() << "no RomError";
    } catch (const RomError& e) {
        // The thrown RomError has to keep both the ROM's code and the op that failed, so that
        // callers can tell a refused FLASH_DATA apart from other failures.
        EXPECT_EQ(e.code(), 0x07);
        EXPECT_EQ(e.op(), op::flashData);
    }
    // The block's checksum travels in the header; the data header is not part of it.
    EXPECT_EQ(link.requests[0].checksum, blockChecksum(std::string(kFlashBlockSize, '\x5A')));
    // The 16-byte data header is the payload size, the sequence number 0 and two zero words. The
    // payload follows right after it.
    EXPECT_EQ(link.requests[0].data.substr(0, 16), words({kFlashBlockSize, 0, 0, 0}));
}

// Against a board that never answers, each command must throw LoaderTimeout after exactly its own
// limit on the fake clock. Short commands get 3 s, while the limits for erase and MD5 grow with
// the size they cover.
TEST(RomLoader, ASilentBoardEndsEachCommandAtItsLimit) {
    struct Case {
        const char* what;
        std::function<void(RomLoader&)> call;
        Milliseconds limit;
    };
    const Case cases[] = {
        {"read_reg", [](RomLoader& l) { l.readReg(0); }, Milliseconds(3000)},
        {"small erase", [](RomLoader& l) { l.flashBegin(0x1000, 4, kFlashBlockSize, 0); },
         Milliseconds(3000)},
        // 30 s per MiB: a whole 4 MiB flash gets two minutes.
        {"erase 4 MiB", [](RomLoader& l) { l.flashBegin(4 << 20, 4096, kFlashBlockSize, 0); },
         Milliseconds(120000)},
        {"md5 4 MiB", [](RomLoader& l) { l.flashMd5(0, 4 << 20); }, Milliseconds(32000)},
    };
    // A fresh clock and link for each case make every measured span start from that case's own
    // call.
    for (const auto& c : cases) {
        FakeTime time;
        FakeLink link(time, [](const Request&) { return std::string(); });
        RomLoader loader(link, time);
        const auto start = time.now();
        EXPECT_THROW(c.call(loader), LoaderTimeout) << c.what;
        // The check is equality, not a lower bound, so a loader that waits longer or gives up
        // earlier both fail.
        EXPECT_EQ(time.now() - start, c.limit) << c.what;
    }
}

TEST(RomLoader, Md5ReplyInAsciiHexAndBaudChangeAnsweredAtTheOldRate) {
    FakeTime time;
    FakeLink link(time, [](const Request& r) {
        // The ROM reports the digest as 32 ASCII hex characters, here in upper case.
        if (r.op == op::spiFlashMd5) return romReply(r.op, "900150983CD24FB0D6963F7D28E17F72");
        return romReply(r.op);
    });
    RomLoader loader(link, time);
    // The loader turns the hex reply into the same form md5Hex produces.
    EXPECT_EQ(loader.flashMd5(0, 4), md5Hex("abc"));
    loader.changeBaudRate(460800);
    // CHANGE_BAUDRATE carries the new rate followed by 0.
    EXPECT_EQ(link.requests.back().data, words({460800, 0}));
    // The link switches rate exactly once, to 460800, after the command has been answered.
    EXPECT_EQ(link.bauds, std::vector<unsigned>{460800});
}

// A board that syncs and answers like a healthy ESP32-C3, with its security information and
// link kind set by the test.
FakeLink::Script healthyChip(std::uint32_t chipId, std::uint32_t flags, std::uint8_t cryptCount,
                             bool usbJtag) {
    // readReg answers 0x40001000, 0x3FCDF07C (3 with built-in USB, otherwise 1) and 0x60002058
    // with fixed values, and 0 for any other address. GET_SECURITY_INFO is packed as the flags
    // word, the crypt count byte, 7 zero bytes, then chipId and 3. MD5 requests get 32 '0'
    // characters.
    return [=](const Request& r) -> std::string {
        switch (r.op) {
            case op::readReg: {
                // The address is assembled from the request's first four bytes, lowest byte first.
                // The top byte is widened to 32 bits before the shift by 24, because shifting a
                // promoted int by 24 would overflow for bytes of 0x80 and above.
                const std::uint32_t address = static_cast<unsigned char>(r.data[0]) |
                                              static_cast<unsigned char>(r.data[1]) << 8 |
                                              static_cast<unsigned char>(r.data[2]) << 16 |
                                              std::uint32_t(static_cast<unsigned char>(r.data[3]))
                                                  << 24;
                std::uint32_t value = 0;
                if (address == 0x40001000) value = 0x4881606F;
                if (address == 0x3FCDF07C) value = usbJtag ? 3 : 1;
                if (address == 0x60002058) value = 0x1640EF;
                return romReply(r.op, {}, value);
            }
            case op::getSecurityInfo: {
                std::string info = words({flags});
                info += static_cast<char>(cryptCount);
                info += std::string(7, '\0');
                info += words({chipId, 3});
                return romReply(r.op, info);
            }
            case op::spiFlashMd5:
                return romReply(r.op, std::string(32, '0'));
            default:
                return romReply(r.op);
        }
    };
}

// The plan uses one reset sequence that toggles nothing, erases the whole chip, and writes a
// single 0x800-byte file of 0x11 at offset 0.
SessionPlan onePlan() {
    SessionPlan plan;
    plan.resets = {ResetSequence{"none", {}}};
    plan.eraseAll = true;
    plan.files.push_back(FlashFile{0, "image", std::string(0x800, '\x11')});
    return plan;
}

// In each case the chip connects but fails one check: chip id 9 instead of 5, a set flags bit, or
// a crypt count of 0x07. runSession must throw ChipRefused with a message naming the reason. No
// FLASH_BEGIN or FLASH_DEFL_BEGIN may have been sent, because a begin already erases.
TEST(Session, ChipsNotToBeFlashedAreRefusedBeforeAnyErase) {
    struct Case {
        const char* what;
        std::uint32_t chipId, flags;
        std::uint8_t cryptCount;
        const char* says;
    };
    const Case cases[] = {
        {"another chip", 9, 0, 0, "chip id 9"},
        {"secure boot", 5, 1, 0, "secure boot"},
        {"flash encryption", 5, 0, 0x07, "flash encryption"},
    };
    for (const auto& c : cases) {
        FakeTime time;
        FakeLink link(time, healthyChip(c.chipId, c.flags, c.cryptCount, false));
        std::vector<std::string> lines;
        try {
            runSession(link, time, onePlan(), [&](const std::string& l) { lines.push_back(l); });
            ADD_FAILURE() << c.what << ": not refused";
        } catch (const ChipRefused& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says));
        }
        for (const auto& r : link.requests) {
            EXPECT_TRUE(r.op != op::flashBegin && r.op != op::flashDeflBegin) << c.what;
        }
    }
}

// With usbJtag set, the fake reports 3 at 0x3FCDF07C. The session must then write both watchdog
// registers before the first FLASH_BEGIN. firstFlash stays 0 until that begin, so any watchdog
// write seen after it fails the check.
TEST(Session, BuiltInUsbTurnsTheWatchdogsOffBeforeFlashing) {
    FakeTime time;
    FakeLink link(time, healthyChip(5, 0, 0, true));
    SessionPlan plan = onePlan();
    plan.files[0].data = std::string(0x800, '\0');  // the fake's MD5 is that of nothing useful
    std::vector<std::string> lines;
    EXPECT_THROW(runSession(link, time, plan, [&](const std::string& l) { lines.push_back(l); }),
                 LoaderError);  // MD5 mismatch against the fake's zeros
    std::vector<std::string> writes;
    std::size_t firstFlash = 0;
    for (std::size_t i = 0; i < link.requests.size(); ++i) {
        const auto& r = link.requests[i];
        if (r.op == op::writeReg && (r.data.substr(0, 4) == words({0x60008090}) ||
                                     r.data.substr(0, 4) == words({0x600080AC}))) {
            // Only the address and the value are compared, which is the first 8 bytes of each
            // WRITE_REG.
            writes.push_back(r.data.substr(0, 8));
            EXPECT_EQ(firstFlash, 0u) << "watchdog written after flashing began";
        }
        if (r.op == op::flashBegin && firstFlash == 0) firstFlash = i;
    }
    EXPECT_EQ(writes,
              (std::vector<std::string>{words({0x60008090, 0}), words({0x600080AC, 0x80000000})}));
    // An MD5 mismatch never prints the verification line.
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains("Hash of data verified.")));
    // Even on a mismatch, the MD5 the flash reported is still printed.
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("Flash md5: 0000")));
}

// The board never answers. The timeline collects the link's line changes and the clock's waits in
// order, so the reset strategy of each attempt can be counted.
TEST(Session, ASilentBoardEndsAfterEveryAttemptWithAdviceToHoldBoot) {
    std::vector<std::string> timeline;
    FakeTime time(&timeline);
    FakeLink link(
        time, [](const Request&) { return std::string(); }, &timeline);
    SessionPlan plan = onePlan();
    plan.resets = connectSequences(Before::defaultReset, false, true);
    plan.connectAttempts = 3;
    const auto start = time.now();
    try {
        runSession(link, time, plan, [](const std::string&) {});
        FAIL() << "connected to nothing";
    } catch (const ConnectFailed& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("BOOT"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("RESET"));
    }
    // 3 attempts of 5 syncs, 100 ms each and 50 ms apart, plus the resets' own waits.
    std::size_t syncs = 0;
    for (const auto& r : link.requests) syncs += r.op == op::sync;
    EXPECT_EQ(syncs, 15u);
    // 15 syncs at 150 ms each make 2250 ms, and adding the resets' 150, 150 and 650 ms gives 3200
    // ms.
    EXPECT_EQ(time.now() - start, Milliseconds(15 * 150 + 150 + 150 + 650));
    // Attempts cycle the strategies: tight, classic, tight with the long delay.
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "DTR=1,RTS=1"), 2);
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "wait 550"), 1);
}

}  // namespace
}  // namespace flasher
