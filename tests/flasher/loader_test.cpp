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

using testing::ChipFacts;
using testing::FakeLink;
using testing::FakeTime;
using testing::healthyChip;
using testing::Request;
using testing::romReply;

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
    EXPECT_EQ(link.requests[0].data, words({0x40001000}));
}

TEST(RomLoader, FailureStatusCarriesTheRomCode) {
    FakeTime time;
    FakeLink link(time, [](const Request& r) { return romReply(r.op, {}, 0, 1, 0x07); });
    RomLoader loader(link, time);
    try {
        loader.flashData(std::string(kFlashBlockSize, '\x5A'), 0);
        FAIL() << "no RomError";
    } catch (const RomError& e) {
        EXPECT_EQ(e.code(), 0x07);
        EXPECT_EQ(e.op(), op::flashData);
    }
    // The block's checksum travels in the header; the data header is not part of it.
    EXPECT_EQ(link.requests[0].checksum, blockChecksum(std::string(kFlashBlockSize, '\x5A')));
    EXPECT_EQ(link.requests[0].data.substr(0, 16), words({kFlashBlockSize, 0, 0, 0}));
}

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
    for (const auto& c : cases) {
        FakeTime time;
        FakeLink link(time, [](const Request&) { return std::string(); });
        RomLoader loader(link, time);
        const auto start = time.now();
        EXPECT_THROW(c.call(loader), LoaderTimeout) << c.what;
        EXPECT_EQ(time.now() - start, c.limit) << c.what;
    }
}

TEST(RomLoader, Md5ReplyInAsciiHexAndBaudChangeAnsweredAtTheOldRate) {
    FakeTime time;
    FakeLink link(time, [](const Request& r) {
        if (r.op == op::spiFlashMd5) return romReply(r.op, "900150983CD24FB0D6963F7D28E17F72");
        return romReply(r.op);
    });
    RomLoader loader(link, time);
    EXPECT_EQ(loader.flashMd5(0, 4), md5Hex("abc"));
    loader.changeBaudRate(460800);
    EXPECT_EQ(link.requests.back().data, words({460800, 0}));
    EXPECT_EQ(link.bauds, std::vector<unsigned>{460800});
}

SessionPlan onePlan() {
    SessionPlan plan;
    plan.resets = {ResetSequence{"none", {}}};
    plan.eraseAll = true;
    plan.files.push_back(FlashFile{0, "image", std::string(0x800, '\x11')});
    return plan;
}

// The session's lines, and its exception's text when it ends in one.
struct Outcome {
    std::vector<std::string> lines;
    std::string failure;
    std::vector<Request> requests;
};

Outcome runAgainst(const FakeLink::Script& script, const SessionPlan& plan) {
    FakeTime time;
    FakeLink link(time, script);
    Outcome out;
    try {
        runSession(link, time, plan, [&](const std::string& l) { out.lines.push_back(l); });
    } catch (const std::exception& e) {
        out.failure = e.what();
    }
    out.requests = link.requests;
    return out;
}

bool readsRegister(const Outcome& out, std::uint32_t address) {
    return std::any_of(out.requests.begin(), out.requests.end(), [&](const Request& r) {
        return r.op == op::readReg && r.data == words({address});
    });
}

TEST(Session, ChipsAndImagesNotToBeFlashedAreRefusedBeforeAnyErase) {
    auto image = [](unsigned minRevision) {
        std::string data(0x800, '\x11');
        data[0] = '\xE9';
        data[12] = 5;
        data[13] = 0;
        data[15] = static_cast<char>(minRevision & 0xFF);
        data[16] = static_cast<char>(minRevision >> 8);
        return data;
    };
    struct Case {
        const char* what;
        ChipFacts chip;
        unsigned imageNeeds;
        const char* says;
    };
    const Case cases[] = {
        {"another chip", {.chipId = 9}, 0, "chip id 9"},
        {"another chip, a magic of the C3", {.chipId = 2, .magic = 0x1B31506F}, 0, "chip id 2"},
        {"secure boot", {.flags = 1}, 0, "secure boot"},
        {"flash encryption", {.cryptCount = 0x07}, 0, "flash encryption"},
        {"an image for v0.4 on a v0.3 chip",
         {.revision = 3},
         4,
         "image requires chip revision v0.4 or later (this chip is revision v0.3)"},
        {"an image for v1.1 on a v0.99 chip", {.revision = 99}, 101, "v1.1 or later"},
    };
    for (const auto& c : cases) {
        SessionPlan plan = onePlan();
        plan.files[0].data = image(c.imageNeeds);
        const Outcome out = runAgainst(healthyChip(c.chip), plan);
        EXPECT_THAT(out.failure, ::testing::HasSubstr(c.says)) << c.what;
        for (const auto& r : out.requests) {
            EXPECT_TRUE(r.op != op::flashBegin && r.op != op::flashDeflBegin) << c.what;
        }
    }
}

TEST(Session, TheChipIsKnownByItsIdAndItsRevisionReadFromTheEfuses) {
    struct Case {
        ChipFacts chip;
        const char* line;
    };
    const Case cases[] = {
        {{.revision = 3}, "Chip is ESP32-C3 (revision v0.3)"},
        {{.revision = 4}, "Chip is ESP32-C3 (revision v0.4)"},
        {{.revision = 101}, "Chip is ESP32-C3 (revision v1.1)"},
        {{.revision = 12}, "Chip is ESP32-C3 (revision v0.12)"},  // minor's high bit apart
        {{.revision = 307}, "Chip is ESP32-C3 (revision v3.7)"},
        // A magic value of a later revision, not in any list: the chip id decides.
        {{.magic = 0x12345678, .revision = 200}, "Chip is ESP32-C3 (revision v2.0)"},
    };
    for (const auto& c : cases) {
        SessionPlan plan = onePlan();
        plan.files[0].data = std::string(0x800, '\0');
        const Outcome out = runAgainst(healthyChip(c.chip), plan);
        EXPECT_THAT(out.lines, ::testing::Contains(c.line)) << c.line;
        // The run goes on to the write (and ends at the fake's MD5 of zeros).
        EXPECT_THAT(out.failure, ::testing::HasSubstr("MD5")) << c.line;
    }
}

TEST(Session, BuiltInUsbIsTheHostsAnswerFirstAndTheRomsAtItsRevisionsAddressOtherwise) {
    struct Case {
        const char* what;
        std::optional<bool> host;
        ChipFacts chip;
        bool watchdogsOff;
        std::uint32_t romVariableRead;  // 0: none
    };
    const Case cases[] = {
        {"host: USB-Serial/JTAG", true, {}, true, 0},
        {"host: a bridge, ROM would say USB", false, {.usbJtag = true}, false, 0},
        {"unknown, v0.4 ROM on USB",
         std::nullopt,
         {.revision = 4, .usbJtag = true},
         true,
         0x3FCDF07C},
        {"unknown, v1.1 ROM on USB",
         std::nullopt,
         {.revision = 101, .usbJtag = true},
         true,
         0x3FCDF078},
        {"unknown, v1.1 ROM on UART", std::nullopt, {.revision = 101}, false, 0x3FCDF078},
    };
    for (const auto& c : cases) {
        SessionPlan plan = onePlan();
        plan.usbJtag = c.host;
        const Outcome out = runAgainst(healthyChip(c.chip), plan);
        EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), "Disabling watchdogs..."),
                  c.watchdogsOff ? 1 : 0)
            << c.what;
        EXPECT_EQ(readsRegister(out, 0x3FCDF07C), c.romVariableRead == 0x3FCDF07C) << c.what;
        EXPECT_EQ(readsRegister(out, 0x3FCDF078), c.romVariableRead == 0x3FCDF078) << c.what;
    }
}

TEST(Session, BuiltInUsbTurnsTheWatchdogsOffBeforeFlashing) {
    FakeTime time;
    FakeLink link(time, healthyChip({.usbJtag = true}));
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
            writes.push_back(r.data.substr(0, 8));
            EXPECT_EQ(firstFlash, 0u) << "watchdog written after flashing began";
        }
        if (r.op == op::flashBegin && firstFlash == 0) firstFlash = i;
    }
    EXPECT_EQ(writes,
              (std::vector<std::string>{words({0x60008090, 0}), words({0x600080AC, 0x80000000})}));
    // An MD5 mismatch never prints the verification line.
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains("Hash of data verified.")));
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("Flash md5: 0000")));
}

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
    EXPECT_EQ(time.now() - start, Milliseconds(15 * 150 + 150 + 150 + 650));
    // Attempts cycle the strategies: tight, classic, tight with the long delay.
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "DTR=1,RTS=1"), 2);
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "wait 550"), 1);
}

TEST(Session, WhatCameWhileConnectingNamesTheFailure) {
    struct Case {
        const char* what;
        FakeLink::Script script;
        const char* says;
        const char* never;
    };
    const Case cases[] = {
        {"nothing", [](const Request&) { return std::string(); }, "No serial data received",
         "Invalid head of packet"},
        // A board running its firmware at another rate: bytes, but never a frame.
        {"noise", [](const Request&) { return std::string("\x7F\xE0\x1Bxx\r\n"); },
         "Invalid head of packet", "No serial data received"},
        // Frames, but none a reply to SYNC.
        {"other frames", [](const Request&) { return romReply(op::readReg); },
         "Invalid head of packet", "No serial data received"},
    };
    for (const auto& c : cases) {
        SessionPlan plan = onePlan();
        plan.connectAttempts = 2;
        const Outcome out = runAgainst(c.script, plan);
        EXPECT_THAT(out.failure, ::testing::HasSubstr(c.says)) << c.what;
        EXPECT_THAT(out.failure, ::testing::Not(::testing::HasSubstr(c.never))) << c.what;
        EXPECT_THAT(out.failure, ::testing::HasSubstr("BOOT")) << c.what;
    }
}

}  // namespace
}  // namespace flasher
