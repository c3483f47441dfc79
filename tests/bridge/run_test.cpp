#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "bridge/commands/run.h"
#include "bridge/server/json_text.h"
#include "tests/bridge/run_messages.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/support/eventually.h"
#include "tools/pyboard/errors.h"

namespace bridge {
namespace {

using testing::runMessage;
using testing::runReply;
using testing::WsClient;
using Strings = std::vector<std::string>;

// The exact arguments the server gives the board tool for a port.
Strings boardToolVector(const std::string& port) {
    return {"--no-soft-reset", "--device", port, "-f", "cp", "tempcode/main.py", ":"};
}

// An ExitRequest with status 0, as after a help text, still counts as a failed run.
enum class Board { Copies, ExitsWithFailure, ExitsAfterHelp, Throws };

// `run` with a board tool that records its calls and behaves as told; the board itself is
// exercised by the end-to-end test against the MicroPython peer.
class RunTest : public testing::InstalledServerTest {
  protected:
    // devices.path() stands in for /dev when bare port names are resolved.
    void SetUp() override {
        startServer(std::make_unique<HardWare>(
            "Linux", [] { return std::vector<platform::PortRecord>{}; },
            [this](const Strings& arguments, std::chrono::milliseconds limit) {
                boardTool(arguments, limit);
            },
            devices.path()));
    }

    // Called on the server's thread. The lock covers only the recording, so a held call does not
    // block calls() or limits(), and the hold gives up after 5 s even if release is never set.
    void boardTool(const Strings& arguments, std::chrono::milliseconds limit = {}) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(arguments);
            limits_.push_back(limit);
        }
        if (hold) {
            started.set_value();
            release.get_future().wait_for(std::chrono::seconds(5));
        }
        switch (board) {
            case Board::Copies:
                return;
            case Board::ExitsWithFailure:
                throw pyboard::ExitRequest(1);
            case Board::ExitsAfterHelp:
                throw pyboard::ExitRequest(0);
            case Board::Throws:
                throw std::runtime_error("could not enter raw repl");
        }
    }

    // Copies under the lock, since the server thread may still be appending.
    std::vector<Strings> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::chrono::milliseconds> limits() {
        std::lock_guard lock(mutex_);
        return limits_;
    }

    // Sends one run message and returns the next text frame.
    std::string run(WsClient& client, const std::string& port, const std::string& program) {
        EXPECT_TRUE(client.sendText(runMessage(port, program)));
        return client.readText();
    }

    // Stands in for /dev.
    testing::TempFolder devices;
    Board board = Board::Copies;
    bool hold = false;
    // started tells the test the tool has been entered; release lets the held tool go on.
    std::promise<void> started, release;

  private:
    std::mutex mutex_;
    std::vector<Strings> calls_;
    std::vector<std::chrono::milliseconds> limits_;
};

// One scenario: the port sent, how the tool behaves, whether the terminal program is installed,
// the expected state, and whether the tool and the terminal are reached.
struct RunCase {
    const char* name;
    std::string port;
    Board board;
    bool terminalInstalled;
    std::string state;
    bool reachesBoardTool;
    bool startsTerminal;
};

// Test names show the case's name, not its bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class RunOutcomeTest : public RunTest, public ::testing::WithParamInterface<RunCase> {};

// Each case checks the reply, the saved file, the tool calls, the terminal's arguments, and the
// console lines.
TEST_P(RunOutcomeTest, AnswersWithTheStateAndStartsOnlyWhatItShould) {
    const auto& c = GetParam();
    board = c.board;
    if (c.terminalInstalled) installPeer("putty-standin", "PUTTY");
    const std::string program = "print('你好')\n# 注释\nx = 1\n";
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    EXPECT_EQ(run(client, c.port, program), runReply(c.port, c.state));
    EXPECT_EQ(fileText("tempcode/main.py"), program);
    // Ports that are rejected never reach the tool, yet the program file is still written, as the
    // check above shows.
    EXPECT_EQ(calls(), c.reachesBoardTool ? std::vector<Strings>{boardToolVector(c.port)}
                                          : std::vector<Strings>{});
    if (c.startsTerminal) {
        ASSERT_TRUE(support::eventually([&] { return fileExists("putty-args.txt"); }));
        EXPECT_EQ(fileText("putty-args.txt"),
                  "./PUTTY\n-serial\n" + c.port + "\n-sercfg\n115200\n");
    } else {
        EXPECT_FALSE(fileExists("putty-args.txt"));
    }
    ASSERT_TRUE(console.waitForLine("Sent response: " + runReply(c.port, c.state)));
    auto lines = console.lines();
    // At least three lines are needed before lines[1] and lines[2] are read.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "run");
    // The command is logged even for ports that never reach the tool.
    EXPECT_EQ(lines[2],
              "Using command --no-soft-reset --device " + c.port + " -f cp tempcode/main.py :");
    EXPECT_EQ(lines.back(), "Sent response: " + runReply(c.port, c.state));
}

INSTANTIATE_TEST_SUITE_P(
    States, RunOutcomeTest,
    ::testing::Values(
        RunCase{"Success", "/dev/ttyUSB0", Board::Copies, true, "success", true, true},
        RunCase{"TerminalMissing", "/dev/ttyUSB0", Board::Copies, false, "putty_path err", true,
                false},
        RunCase{"BoardToolFails", "/dev/ttyUSB0", Board::ExitsWithFailure, true, "err", true,
                false},
        RunCase{"BoardToolHelpExit", "/dev/ttyUSB0", Board::ExitsAfterHelp, true, "err", true,
                false},
        RunCase{"BoardToolThrows", "/dev/ttyUSB0", Board::Throws, true, "err", true, false},
        RunCase{"ThreeNumbersIsASerialName", "1.2.3", Board::Copies, true, "success", true, true},
        RunCase{"ProcessPort", "exec:touch pwned", Board::Copies, true, "err", false, false},
        RunCase{"PtyProcessPort", "execpty:sh", Board::Copies, true, "err", false, false},
        RunCase{"NetworkAddress", "192.168.4.1", Board::Copies, true, "err", false, false},
        RunCase{"TelnetShape", "1a.b.c.2", Board::Copies, true, "err", false, false},
        RunCase{"OptionLike", "--device=exec:sh", Board::Copies, true, "err", false, false},
        RunCase{"HoldsANul", std::string("/dev/ttyUSB0\0x", 14), Board::Copies, true, "err", false,
                false}),
    [](const auto& info) { return info.param.name; });

// Linux lists ports without their folder; a page that sends such a name back reaches the device.
TEST_F(RunTest, BarePortNameReachesBoardToolAndTerminalAsTheDevicePath) {
    installPeer("putty-standin", "PUTTY");
    std::ofstream(devices.path() / "ttyUSB0").close();
    const std::string device = (devices.path() / "ttyUSB0").string();
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    // The reply repeats the port as sent; only the tool, the terminal and the log see the full
    // path.
    EXPECT_EQ(run(client, "ttyUSB0", "x = 1\n"), runReply("ttyUSB0", "success"));
    EXPECT_EQ(calls(), std::vector<Strings>{boardToolVector(device)});
    ASSERT_TRUE(support::eventually([&] { return fileExists("putty-args.txt"); }));
    EXPECT_EQ(fileText("putty-args.txt"), "./PUTTY\n-serial\n" + device + "\n-sercfg\n115200\n");
    EXPECT_TRUE(console.waitForLine("Using command --no-soft-reset --device " + device +
                                    " -f cp tempcode/main.py :"));
}

// The report shows the whole port, the NUL escaped, not the text up to it.
TEST_F(RunTest, ReportsAPortHoldingANulWhole) {
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    // Eight bytes, so the NUL and the b are part of the port.
    const std::string nul("/dev/a\0b", 8);
    EXPECT_EQ(run(client, nul, "x\n"), runReply(nul, "err"));
    EXPECT_TRUE(console.waitForLine(R"(Not a serial port: "/dev/a\u0000b")"));
}

// Where no terminal program is defined the program still reaches the board; the answer is "err".
TEST_F(RunTest, OnOtherSystemsCopiesButStartsNoTerminal) {
    installPeer("putty-standin", "PUTTY");
    // Called directly rather than through the server; with no terminal defined for this system,
    // the copy happens and the answer is "err".
    HardWare mac(
        "Darwin", [] { return std::vector<platform::PortRecord>{}; },
        [this](const Strings& arguments, std::chrono::milliseconds) { boardTool(arguments); });
    EXPECT_EQ(mac.download_PythonFile("x = 1\n", "/dev/cu.usbserial"), "err");
    EXPECT_EQ(calls(), std::vector<Strings>{boardToolVector("/dev/cu.usbserial")});
    EXPECT_EQ(fileText("tempcode/main.py"), "x = 1\n");
    EXPECT_FALSE(fileExists("putty-args.txt"));
}

TEST_F(RunTest, WritesTheProgramAsSentEachRunReplacingTheLast) {
    installPeer("putty-standin", "PUTTY");
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    // A CRLF line with a four-byte UTF-8 character, then an empty program, then a short one; each
    // must replace the last exactly.
    for (const std::string& program :
         {std::string("a = 1\r\nb = '\xF0\x9F\x98\x80'\n"), std::string(), std::string("x\n")}) {
        EXPECT_EQ(run(client, "/dev/ttyUSB0", program), runReply("/dev/ttyUSB0", "success"));
        EXPECT_EQ(fileText("tempcode/main.py"), program);
    }
}

// The server thread serves no one else while the board tool runs: its whole run is bounded, by
// 30 s and 1 s per KiB of the program file.
TEST_F(RunTest, BoundsTheBoardToolByTheProgramsSize) {
    installPeer("putty-standin", "PUTTY");
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    // Sizes of 0, 512 and 10240 bytes.
    for (std::size_t size : {0, 512, 10 * 1024}) {
        EXPECT_EQ(run(client, "/dev/ttyUSB0", std::string(size, 'x')),
                  runReply("/dev/ttyUSB0", "success"));
    }
    using std::chrono::milliseconds;
    // 30 s plus 1 s per 1024 bytes: 0 gives 30 000 ms, 512 gives 30 500 ms and 10240 gives 40 000
    // ms.
    EXPECT_EQ(limits(), (std::vector<milliseconds>{milliseconds(30'000), milliseconds(30'500),
                                                   milliseconds(40'000)}));
}

TEST(ProgramFileTest, WritesTheSystemsLineEnds) {
    testing::TempFolder folder;
    const std::string path = (folder.path() / "main.py").string();
    // Each \n becomes \r\n with any \r before it kept, so "a\r\nb\nc" becomes
    // a,\r,\r,\n,b,\r,\n,c: 8 bytes, the count returned.
    EXPECT_EQ(writeProgramFile(path, "a\r\nb\nc", true), 8u);
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "a\r\r\nb\r\nc");
}

// Nothing to answer with: the connection ends without a reply; others are still served.
TEST_F(RunTest, EndsTheConnectionWhenTheProgramCannotBeSaved) {
    // The save is blocked two ways: tempcode is a regular file, or tempcode/main.py is a folder.
    for (bool folderIsAFile : {true, false}) {
        std::filesystem::remove_all(folder.path() / "tempcode");
        if (folderIsAFile) {
            std::ofstream(folder.path() / "tempcode") << "in the way";
        } else {
            std::filesystem::create_directories(folder.path() / "tempcode/main.py");
        }
        WsClient client;
        ASSERT_TRUE(client.connect(port).accepted);
        ASSERT_TRUE(client.sendText(runMessage("/dev/ttyUSB0", "x = 1\n")));
        auto result = client.read();
        EXPECT_FALSE(result.text.has_value());
        // 1011 is the WebSocket close code for an internal error.
        EXPECT_EQ(result.closeCode, 1011u);
    }
    // The tool is never called when the program could not be saved.
    EXPECT_TRUE(calls().empty());
    WsClient other;
    ASSERT_TRUE(other.connect(port).accepted);
    // Another connection is still answered after the failures.
    ASSERT_TRUE(other.sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_FALSE(other.readText().empty());
}

TEST_F(RunTest, PageLeavingDuringTheCopyStillGetsTheTerminalStarted) {
    installPeer("putty-standin", "PUTTY");
    hold = true;
    {
        WsClient client;
        ASSERT_TRUE(client.connect(port).accepted);
        ASSERT_TRUE(client.sendText(runMessage("/dev/ttyUSB0", "x = 1\n")));
        // Closes the client only once the tool is running, so the page is gone mid-copy.
        ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)),
                  std::future_status::ready);
    }  // the page goes away while the board tool runs
    // Lets the held tool return after the page has left; the terminal must still start.
    release.set_value();
    EXPECT_TRUE(console.waitForLine("Connection closed"));
    EXPECT_TRUE(support::eventually([&] { return fileExists("putty-args.txt"); }));
}

// Many commands leave nothing behind: every child reaped, no descriptor kept.
TEST_F(RunTest, LeavesNoZombiesOrDescriptorsAfterManyBurnsAndRuns) {
    installPeer("putty-standin", "PUTTY");
    installPeer("esptool-standin", "esptool");
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    const std::string burn = R"({"cmd":"burn","device":"d","port":"/dev/ttyUSB0","baud":"115200"})";
    auto burnOnce = [&] {
        ASSERT_TRUE(client.sendText(burn));
        std::string frame;
        // Skips progress frames until one carries a "msg" field, or until an empty frame, which
        // the success check below then rejects.
        do {
            frame = client.readText();
        } while (!frame.empty() && frame.find(R"("msg": ")") == std::string::npos);
        ASSERT_NE(frame.find(R"("msg": "success")"), std::string::npos);
    };
    burnOnce();
    EXPECT_EQ(run(client, "/dev/ttyUSB0", "x\n"), runReply("/dev/ttyUSB0", "success"));
    // Measured after one burn and one run, so descriptors opened once on first use are already
    // counted.
    const int descriptors = testing::openDescriptors();
    for (int i = 0; i < 100; ++i) {
        burnOnce();
        ASSERT_EQ(run(client, "/dev/ttyUSB0", "x\n"), runReply("/dev/ttyUSB0", "success"));
    }
    // Children may be reaped shortly after their reply, so this waits rather than checking once.
    EXPECT_TRUE(support::eventually([] { return testing::zombieChildren() == 0; }));
    EXPECT_EQ(testing::openDescriptors(), descriptors);
}

}  // namespace
}  // namespace bridge
