// The tool's RAM-program path against the simulated chip behind a pseudo-terminal, run
// in-process with a program of the tests' own: the peer cannot run code, it plays our RAM
// loader for any upload whose entry lies in what was loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge/commands/progress_line.h"
#include "tests/flasher/rom_peer.h"
#include "tools/flasher/cli.h"

namespace flasher {
namespace {

using testing::c3Image;
using ::testing::HasSubstr;
using testing::readBinary;
using testing::RomPeer;
using testing::TempFolder;
using testing::writeBinary;

// The peer plays the RAM loader because the entry point set below is 0x40380000, the first address
// of this code segment.
const std::string kCode(0x2400, '\x13');
const std::string kData(0x200, '\x5A');
const StubSegment kSegments[] = {{0x40380000, kCode}, {0x3FC88000, kData}};
const StubImage kStub{0x40380000, kSegments};

// Holds the exit status and every line the tool printed, in order. has() matches substrings, not
// whole lines.
struct StubRun {
    int status = -1;
    std::vector<std::string> lines;
    bool has(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// Both stdout and stderr feed the same vector, so warnings and progress stay in the order they
// were printed. Setting env.stub makes the tool upload kStub instead of its own program.
StubRun runWithStub(const std::vector<std::string>& args) {
    StubRun run;
    Environment env = systemEnvironment();
    env.out = [&](const std::string& l) { run.lines.push_back(l); };
    env.err = env.out;
    env.stub = &kStub;
    run.status = runCommandLine(args, env);
    return run;
}

// The write_flash command line for esp32c3 with --erase-all and one file at address 0. Callers may
// put options such as "-u" before it.
std::vector<std::string> bridgeVector(const std::string& port, const std::string& file,
                                      const std::string& baud = "460800") {
    return {"--chip", "esp32c3",     "--port",      port,     "--baud",
            baud,     "write_flash", "--erase-all", "0x0000", file};
}

// The log holds one JSON object per line. A line that is not JSON makes parse throw, which fails
// the test.
std::vector<nlohmann::json> logEntries(const std::filesystem::path& log) {
    std::vector<nlohmann::json> entries;
    std::istringstream in(readBinary(log));
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
}

const std::vector<std::string> kPeerSpeed = {"--time-scale", "0.05"};

// Returns a copy of a with b appended. a is taken by value so the caller's vector is unchanged.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs twice: compressed by default, and plain when "-u" is put in front, which is why the
// expected begin switches to FLASH_BEGIN.
TEST(StubAgainstPeer, TheBridgesVectorWritesThroughTheProgramAndErasesTheRestBehindIt) {
    const std::string image = c3Image(300 * 1024);
    for (const bool compress : {true, false}) {
        const std::string what = compress ? "compressed" : "plain";
        TempFolder dir;
        writeBinary(dir / "fw.bin", image);
        RomPeer peer(dir / "tty",
                     with(kPeerSpeed, {"--pace", "--flash-out", (dir / "flash.bin").string(),
                                       "--log", (dir / "log.jsonl").string()}));
        const StubRun run =
            runWithStub(with(compress ? std::vector<std::string>{} : std::vector<std::string>{"-u"},
                             bridgeVector(peer.link(), (dir / "fw.bin").string())));
        peer.stop();
        EXPECT_EQ(run.status, 0) << what << ::testing::PrintToString(run.lines);
        EXPECT_TRUE(run.has("Stub running...")) << what;
        EXPECT_FALSE(run.has("Continuing with the ROM loader.")) << what;

        const std::string flash = readBinary(dir / "flash.bin");
        // The peer dumps its whole 4 MiB flash, so every byte after the image can be checked.
        ASSERT_EQ(flash.size(), 4u << 20);
        EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << what << ": flash differs";
        // --erase-all was given, so everything past the image must read 0xFF.
        EXPECT_EQ(flash.find_first_not_of('\xFF', image.size()), std::string::npos)
            << what << ": flash beyond the image not erased";

        // In the program's mode: started, one begin, the rest queued for background erase, the
        // data, then the wait before the check.
        std::vector<std::string> ops;
        // Each data block is counted here even though a run of them collapses into one "DATA" in
        // ops.
        std::size_t dataBlocks = 0;
        for (const auto& entry : logEntries(dir / "log.jsonl")) {
            // Only commands handled in RAM-program mode are checked. Entries logged while the ROM
            // was serving are skipped.
            if (entry.value("mode", "") != "ram") continue;
            const std::string op = entry["op"];
            // A missing status counts as 0, so only an entry that reports a nonzero status fails.
            EXPECT_EQ(entry.value("status", 0), 0) << what << " " << entry.dump();
            if (op == "FLASH_DATA" || op == "FLASH_DEFL_DATA") {
                ++dataBlocks;
                if (!ops.empty() && ops.back() == "DATA") continue;
                ops.push_back("DATA");
            } else if (op != "READ_REG" && op != "WRITE_REG") {
                ops.push_back(op);
            }
        }
        const std::string begin = compress ? "FLASH_DEFL_BEGIN" : "FLASH_BEGIN";
        EXPECT_EQ(ops, (std::vector<std::string>{"START", "SPI_ATTACH", "SPI_SET_PARAMS", begin,
                                                 "ERASE_REGION_LATER", "DATA", "WAIT_IDLE",
                                                 "SPI_FLASH_MD5", "END"}))
            << what;
        std::size_t progressLines = 0;
        for (const auto& line : run.lines) {
            if (bridge::findProgress(line)) ++progressLines;
            EXPECT_THAT(line, ::testing::Not(HasSubstr("error"))) << what;
        }
        // The tool should print exactly one progress line for each data block the peer logged.
        EXPECT_EQ(progressLines, dataBlocks) << what;
        EXPECT_TRUE(run.has("Hash of data verified.")) << what;
    }
}

// Each fault spoils the program's greeting. The tool must still finish the write through the ROM
// loader and say once why.
TEST(StubAgainstPeer, AProgramThatNeverGreetsLeavesTheWriteToTheRom) {
    for (const char* fault : {"stub-silent@1", "stub-garbled-greeting@1"}) {
        TempFolder dir;
        const std::string image = c3Image(64 * 1024);
        writeBinary(dir / "fw.bin", image);
        RomPeer peer(dir / "tty", with(kPeerSpeed, {"--fault", fault, "--flash-out",
                                                    (dir / "flash.bin").string()}));
        const StubRun run = runWithStub(bridgeVector(peer.link(), (dir / "fw.bin").string()));
        peer.stop();
        EXPECT_EQ(run.status, 0) << fault << ::testing::PrintToString(run.lines);
        EXPECT_TRUE(
            run.has("Stub did not start: no greeting within 1.0 s. Continuing with the "
                    "ROM loader."))
            << fault << ::testing::PrintToString(run.lines);
        EXPECT_TRUE(run.has("Hash of data verified.")) << fault;
        // has() matches substrings, so no line may contain "error" anywhere, not even inside a
        // retry notice.
        EXPECT_FALSE(run.has("error")) << fault;
        const std::string flash = readBinary(dir / "flash.bin");
        EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << fault;
        // The ROM path also honours --erase-all, so the rest of the flash must read 0xFF.
        EXPECT_EQ(flash.find_first_not_of('\xFF', image.size()), std::string::npos) << fault;
    }
}

TEST(StubAgainstPeer, ABlockRefusedLostOrFailedOnTheFlashIsMended) {
    struct Case {
        const char* fault;
        bool compress;
        const char* says;
    };
    // The first two faults make the tool resend the same block. A write error makes it start the
    // file again from its address, which is 0 here.
    const Case cases[] = {
        {"garbled-block@FLASH_DEFL_DATA:2", true, "sending it again (retry 1 of 3)..."},
        {"lost-reply@FLASH_DATA:2", false, "sending it again (retry 1 of 3)..."},
        {"write-error@2", false, "writing again from 0x00000000 (retry 1 of 3)..."},
    };
    const std::string image = c3Image(200 * 1024);
    for (const auto& c : cases) {
        TempFolder dir;
        writeBinary(dir / "fw.bin", image);
        RomPeer peer(dir / "tty", with(kPeerSpeed, {"--fault", c.fault, "--flash-out",
                                                    (dir / "flash.bin").string()}));
        const StubRun run = runWithStub(
            with(c.compress ? std::vector<std::string>{} : std::vector<std::string>{"-u"},
                 bridgeVector(peer.link(), (dir / "fw.bin").string(), "115200")));
        peer.stop();
        EXPECT_EQ(run.status, 0) << c.fault << ::testing::PrintToString(run.lines);
        EXPECT_TRUE(run.has(c.says)) << c.fault << ::testing::PrintToString(run.lines);
        // Every fault here is handled inside the program, so the tool never falls back to the ROM.
        EXPECT_FALSE(run.has("Continuing with the ROM loader.")) << c.fault;
        EXPECT_FALSE(run.has("error")) << c.fault;
        const std::string flash = readBinary(dir / "flash.bin");
        EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << c.fault;
    }
}

}  // namespace
}  // namespace flasher
