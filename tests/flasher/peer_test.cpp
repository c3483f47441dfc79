// The esptool program against the simulated ROM behind a pseudo-terminal, as the bridge runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge/commands/progress_line.h"
#include "tests/flasher/rom_peer.h"
#include "tests/support/eventually.h"

namespace flasher {
namespace {

using testing::c3Image;
using ::testing::HasSubstr;
using testing::readBinary;
using testing::RomPeer;
using testing::runTool;
using testing::TempFolder;
using testing::ToolRun;
using testing::writeBinary;

// Erase and write at a twentieth of a real chip's time keeps the test short while a fixed
// short time-out would still fail.
const std::vector<std::string> kPeerSpeed = {"--time-scale", "0.05"};

// These tests hold the ROM loader's path; stub_peer_test.cpp holds the RAM program's.
const std::vector<std::string> kRomOnly = {"--no-stub"};

// Builds the argument list the bridge uses: ESP32-C3, the given port and baud (460800 by default),
// then write_flash with --erase-all and one file at 0x0000.
std::vector<std::string> bridgeVector(const std::string& port, const std::string& file,
                                      const std::string& baud = "460800") {
    return {"--chip", "esp32c3",     "--port",      port,     "--baud",
            baud,     "write_flash", "--erase-all", "0x0000", file};
}

// Appends b after a. Because a is taken by value, calls can be nested to join three lists.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns true if any output line contains text as a substring.
bool anyHas(const ToolRun& run, const std::string& text) {
    for (const auto& line : run.lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Joins, in this fixed order, the name of each of the three ops that appears anywhere in the log
// as an "op" value. An empty result means none of them was logged.
std::string flashOps(const std::filesystem::path& log) {
    const std::string text = readBinary(log);
    std::string ops;
    for (const char* op : {"FLASH_BEGIN", "FLASH_DATA", "FLASH_DEFL_BEGIN"}) {
        if (text.find(std::string("\"op\":\"") + op + "\"") != std::string::npos) ops += op;
    }
    return ops;
}

// The peer's log, one command a line.
std::vector<nlohmann::json> logEntries(const std::filesystem::path& log) {
    std::vector<nlohmann::json> entries;
    std::istringstream in(readBinary(log));
    // Each line is parsed as one JSON object. A malformed line makes nlohmann::json::parse throw,
    // which fails the test.
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
}

// The same 600 KiB image is flashed once compressed and once plain with -u. Each run is checked
// against the peer's flash file, its command log and the tool's output.
TEST(ToolAgainstRom, TheBridgesVectorFlashesAnImageAndVerifiesItLast) {
    const std::string image = c3Image(600 * 1024);
    for (const bool compress : {true, false}) {
        const std::string what = compress ? "compressed" : "plain";
        TempFolder dir;
        writeBinary(dir / "fw.bin", image);
        RomPeer peer(dir / "tty", with(kPeerSpeed, {"--flash-out", (dir / "flash.bin").string(),
                                                    "--log", (dir / "log.jsonl").string()}));
        // Both runs pass --no-stub, and the plain run adds -u.
        const ToolRun run = runTool(with(compress ? kRomOnly : with(kRomOnly, {"-u"}),
                                         bridgeVector(peer.link(), (dir / "fw.bin").string())));
        peer.stop();
        EXPECT_EQ(run.status, 0) << what << ::testing::PrintToString(run.lines);

        const std::string flash = readBinary(dir / "flash.bin");
        ASSERT_EQ(flash.size(), 4u << 20);
        EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << what << ": flash differs";
        // With --erase-all, every byte past the image must read 0xFF.
        EXPECT_EQ(flash.find_first_not_of('\xFF', image.size()), std::string::npos)
            << what << ": flash beyond the image not erased";

        // Each sector is erased once: the begins' regions tile the flash.
        std::size_t dataBlocks = 0, erased = 0;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
        for (const auto& entry : logEntries(dir / "log.jsonl")) {
            const std::string op = entry["op"];
            if (op == "FLASH_DATA" || op == "FLASH_DEFL_DATA") {
                ++dataBlocks;
                EXPECT_EQ(op, compress ? "FLASH_DEFL_DATA" : "FLASH_DATA");
            }
            // Only begins with status 0 count, because a refused begin erases nothing.
            if ((op == "FLASH_BEGIN" || op == "FLASH_DEFL_BEGIN") && entry["status"] == 0) {
                const std::uint32_t size = entry["size"];
                regions.emplace_back(std::stoul(entry["offset"].get<std::string>(), nullptr, 16),
                                     (size + 0xFFF) / 0x1000 * 0x1000);
                erased += regions.back().second;
            }
        }
        std::sort(regions.begin(), regions.end());
        for (std::size_t i = 1; i < regions.size(); ++i) {
            EXPECT_EQ(regions[i - 1].first + regions[i - 1].second, regions[i].first) << what;
        }
        EXPECT_EQ(erased, 4u << 20) << what;

        // There must be one progress line per data block, with percentages that never fall, ending
        // at 100. The verify line must come after the last progress line.
        std::size_t progressLines = 0, lastProgress = 0, verified = 0;
        int lastPercent = -1;
        for (std::size_t i = 0; i < run.lines.size(); ++i) {
            const auto& line = run.lines[i];
            if (auto percent = bridge::findProgress(line)) {
                ++progressLines;
                EXPECT_GE(std::stoi(*percent), lastPercent);
                lastPercent = std::stoi(*percent);
                lastProgress = i;
            } else if (line == "Hash of data verified.") {
                verified = i;
            }
            // The check is case-sensitive, so "Error" would pass it.
            EXPECT_THAT(line, ::testing::Not(HasSubstr("error")));
        }
        EXPECT_EQ(progressLines, dataBlocks) << what;
        EXPECT_EQ(lastPercent, 100) << what;
        EXPECT_GT(verified, lastProgress) << what;
        // 614400 is 600 * 1024. The summary goes on with "(" for a compressed write and " at " for
        // a plain one.
        EXPECT_THAT(run.lines, ::testing::Contains(HasSubstr(compress ? "Wrote 614400 bytes ("
                                                                      : "Wrote 614400 bytes at ")))
            << what;
        EXPECT_THAT(run.lines, ::testing::Contains("Changing baud rate to 460800"));
        // Only the built-in USB needs its watchdogs off; a bridge's chip is left alone.
        EXPECT_THAT(readBinary(dir / "log.jsonl"), HasSubstr(R"("superEnabled":true)"));
    }
}

// The peer reports built-in USB and starts from an all-zero flash. Three files go to 0x0, 0x8000
// and 0x10000 without --erase-all, and each must be verified once.
TEST(ToolAgainstRom, BuiltInUsbAndSeveralFilesWithoutEraseAll) {
    TempFolder dir;
    const std::string boot = c3Image(5000), app = c3Image(70000);
    const std::string table(3072, '\x5A');
    writeBinary(dir / "boot.bin", boot);
    writeBinary(dir / "table.bin", table);
    writeBinary(dir / "app.bin", app);
    writeBinary(dir / "before.bin", std::string(4 << 20, '\x00'));
    RomPeer peer(
        dir / "tty",
        with(kPeerSpeed, {"--usb-jtag", "--flash-in", (dir / "before.bin").string(), "--flash-out",
                          (dir / "flash.bin").string(), "--log", (dir / "log.jsonl").string()}));
    const ToolRun run =
        runTool({"--port", peer.link(), "--before", "usb_reset", "--after", "no_reset",
                 "write_flash", "0x0", (dir / "boot.bin").string(), "0x8000",
                 (dir / "table.bin").string(), "0x10000", (dir / "app.bin").string()});
    peer.stop();
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "Hash of data verified."), 3);
    const std::string flash = readBinary(dir / "flash.bin");
    ASSERT_EQ(flash.size(), 4u << 20);
    EXPECT_EQ(flash.substr(0, boot.size()), boot);
    EXPECT_EQ(flash.substr(0x8000, table.size()), table);
    EXPECT_EQ(flash.substr(0x10000, app.size()), app);
    // Without --erase-all the rest of the flash keeps what it held.
    EXPECT_EQ(flash.substr(0x30000, 16), std::string(16, '\0'));
    // With built-in USB, both watchdogs end up logged as disabled.
    EXPECT_THAT(readBinary(dir / "log.jsonl"),
                HasSubstr(R"("watchdogs":{"rtcEnabled":false,"superEnabled":false})"));
}

// Each case makes the peer fail one data block once. The tool must print its first retry, still
// verify, print no line containing "error", and leave the image exact in the peer's flash.
TEST(ToolAgainstRom, ABlockNotConfirmedIsWrittenAgainAndTheImageLands) {
    struct Case {
        std::vector<std::string> peer;
        bool compress;
    };
    const Case cases[] = {
        {{"--fault", "lost-reply@FLASH_DEFL_DATA:20"}, true},
        {{"--fault", "lost-reply@FLASH_DATA:20"}, false},
        {{"--fault", "write-error@5"}, true},
        {{"--fault", "write-error@5"}, false},
        // A checksum refusal: the ROM has counted the block, so going on or sending it again
        // would go wrong.
        {{"--fault", "garbled-block@FLASH_DEFL_DATA:20"}, true},
        {{"--fault", "garbled-block@FLASH_DATA:20"}, false},
    };
    const std::string image = c3Image(100 * 1024);
    for (const auto& c : cases) {
        TempFolder dir;
        writeBinary(dir / "fw.bin", image);
        RomPeer peer(dir / "tty",
                     with(kPeerSpeed, with(c.peer, {"--flash-out", (dir / "flash.bin").string()})));
        const ToolRun run =
            runTool(with(c.compress ? kRomOnly : with(kRomOnly, {"-u"}),
                         bridgeVector(peer.link(), (dir / "fw.bin").string(), "115200")));
        peer.stop();
        const std::string what = ::testing::PrintToString(c.peer) + (c.compress ? " -z" : " -u");
        EXPECT_EQ(run.status, 0) << what << ::testing::PrintToString(run.lines);
        EXPECT_TRUE(anyHas(run, "Hash of data verified.")) << what;
        EXPECT_TRUE(anyHas(run, "(retry 1 of 3)...")) << what;
        EXPECT_FALSE(anyHas(run, "error")) << what;
        const std::string flash = readBinary(dir / "flash.bin");
        EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << what << ": flash differs";
    }
}

// Each fault must end the run with a nonzero status, the fatal-error prefix and the case's own
// text, and must never reach the verify line.
TEST(ToolAgainstRom, EachFaultEndsInAnErrorLineAndNeverVerifies) {
    struct Case {
        std::vector<std::string> peer;
        std::vector<std::string> extraArgs;
        const char* says;
    };
    const Case cases[] = {
        {{"--fault", "silence@1"}, {"--connect-attempts", "2"}, "No serial data received"},
        // Three retries, and the fourth failure ends the run.
        {{"--fault", "silence@FLASH_DEFL_DATA:3"}, {}, "no reply"},
        {{"--fault", "write-error@2", "--fault", "write-error@3", "--fault", "write-error@4",
          "--fault", "write-error@5"},
         {"-u"},
         "0x08"},
        {{"--fault", "bad-md5@1"}, {}, "MD5 of file does not match"},
    };
    const std::string image = c3Image(20 * 1024);
    for (const auto& c : cases) {
        TempFolder dir;
        writeBinary(dir / "fw.bin", image);
        RomPeer peer(dir / "tty", with(kPeerSpeed, c.peer));
        const ToolRun run =
            runTool(with(with(kRomOnly, c.extraArgs),
                         bridgeVector(peer.link(), (dir / "fw.bin").string(), "115200")));
        const std::string what = ::testing::PrintToString(c.peer);
        EXPECT_NE(run.status, 0) << what;
        EXPECT_TRUE(anyHas(run, "A fatal error occurred:")) << what;
        EXPECT_TRUE(anyHas(run, c.says)) << what << ::testing::PrintToString(run.lines);
        EXPECT_FALSE(anyHas(run, "Hash of data verified.")) << what;
    }
}

// The peer is destroyed while the tool is writing. The tool must then exit with status 1, and its
// last line must say the board was disconnected.
TEST(ToolAgainstRom, APortThatVanishesDuringTheWriteSaysTheBoardWasDisconnected) {
    TempFolder dir;
    writeBinary(dir / "fw.bin", c3Image(200 * 1024));
    auto peer = std::make_unique<RomPeer>(
        dir / "tty", with(kPeerSpeed, {"--log", (dir / "log.jsonl").string()}));
    // Built before the thread starts: the peer may be gone before the tool runs.
    const auto args = bridgeVector(peer->link(), (dir / "fw.bin").string(), "115200");
    ToolRun run;
    // run is only written inside the thread and only read after join.
    std::thread tool([&] { run = runTool(args); });
    // Unplugged once the first blocks are on their way.
    const bool writing = support::eventually(
        [&] { return readBinary(dir / "log.jsonl").find("FLASH_DEFL_DATA") != std::string::npos; },
        std::chrono::seconds(20));
    // Destroying the peer here acts as the unplug.
    peer.reset();
    tool.join();
    // This is checked after join, so a tool that never started writing still has its output shown.
    ASSERT_TRUE(writing) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_THAT(run.lines.back(),
                ::testing::StartsWith("A fatal error occurred: The board was disconnected"));
}

// The cases are an image built for chip 9, and peers reporting chip id 12, secure boot or flash
// encryption. Each must fail with its reason before any FLASH_BEGIN, FLASH_DATA or
// FLASH_DEFL_BEGIN reaches the peer's log.
TEST(ToolAgainstRom, WrongChipOrLockedChipRefusedBeforeAnyErase) {
    struct Case {
        std::vector<std::string> peer;
        std::uint8_t imageChip;
        const char* says;
    };
    const Case cases[] = {
        {{}, 9, "another chip"},
        {{"--chip-id", "12"}, 5, "chip id 12"},
        {{"--secure-boot"}, 5, "secure boot"},
        {{"--flash-encryption"}, 5, "flash encryption"},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        writeBinary(dir / "fw.bin", c3Image(8192, c.imageChip));
        RomPeer peer(dir / "tty",
                     with(kPeerSpeed, with(c.peer, {"--log", (dir / "log.jsonl").string()})));
        const ToolRun run = runTool(bridgeVector(peer.link(), (dir / "fw.bin").string()));
        peer.stop();
        const std::string what = ::testing::PrintToString(c.peer);
        EXPECT_NE(run.status, 0) << what;
        EXPECT_TRUE(anyHas(run, "error")) << what;
        EXPECT_TRUE(anyHas(run, c.says)) << what << ::testing::PrintToString(run.lines);
        EXPECT_EQ(flashOps(dir / "log.jsonl"), "") << what;
    }
}

}  // namespace
}  // namespace flasher
