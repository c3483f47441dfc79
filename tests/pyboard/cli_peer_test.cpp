// The command line against the real MicroPython peer: over a serial port (socat pty) and as a
// child process; and the file copies over a telnet login. Files on the board are files in the
// peer's host directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "tests/pyboard/isolation.h"
#include "tests/pyboard/micropython_peer.h"
#include "tests/pyboard/run_main.h"
#include "tools/pyboard/filesystem_command.h"
#include "tools/pyboard/pyboard.h"
#include "tools/pyboard/telnet_to_serial.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file is read in binary mode, so bytes such as "\r" come back unchanged.
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const std::string& data) {
    // Binary mode writes the bytes without newline translation and replaces any earlier content.
    std::ofstream(path, std::ios::binary) << data;
}

// `size` bytes running through every byte value, led by both quote characters.
std::string testBytes(std::size_t size) {
    std::string data;
    // Because 7 is odd, any 256 consecutive values of i hit each byte once: i=0 gives 3, i=1 gives
    // 10, i=36 gives 255.
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>((i * 7 + 3) % 256));
    const std::string quotes = "'\"";
    // For size 1 only the single quote is written, and for size 0 nothing is replaced.
    data.replace(0, std::min(size, quotes.size()), quotes.substr(0, size));
    return data;
}

class SerialPeer : public testing::Test {
  protected:
    support::TempFolder board;
    support::TempFolder local;
    // `serial` is built from `board.path()`, so it must be declared after `board`; members are
    // built in declaration order.
    peer::SerialBoard serial{board.path()};

    MainResult run(std::vector<std::string> args) {
        // `args` is taken by value, so the device is put in front of the caller's copy only.
        args.insert(args.begin(), {"--device", serial.port()});
        return runMain(args);
    }
};

TEST_F(SerialPeer, CopiesFilesToTheBoardAndBackByteForByte) {
    // The sizes sit around the 256 boundary: empty, one byte, one short of, at and one past 256,
    // then several blocks.
    const std::vector<std::size_t> sizes = {0, 1, 255, 256, 257, 5000};
    std::vector<std::string> put = {"-f", "cp"}, get = {"-f", "cp"};
    for (std::size_t size : sizes) {
        const std::string name = "f" + std::to_string(size) + ".bin";
        writeFile(local.path() / name, testBytes(size));
        put.push_back((local.path() / name).string());
        get.push_back(":" + name);
    }
    put.push_back(":");
    fs::create_directory(local.path() / "back");
    // The trailing "/" names a folder, so each file keeps its name inside "back".
    get.push_back((local.path() / "back").string() + "/");

    const MainResult up = run(put);
    ASSERT_EQ(up.status, 0) << up.out;
    // `put[2]` is the first source, the empty file; each copy is echoed as "cp source
    // destination".
    EXPECT_THAT(up.out, HasSubstr("cp " + put[2] + " :\n"));
    EXPECT_THAT(up.out, EndsWith("perform a reset\nserial closed\n"));
    const MainResult down = run(get);
    ASSERT_EQ(down.status, 0) << down.out;

    for (std::size_t size : sizes) {
        const std::string name = "f" + std::to_string(size) + ".bin";
        SCOPED_TRACE(name);
        EXPECT_EQ(readFile(board.path() / name), testBytes(size));
        EXPECT_EQ(readFile(local.path() / "back" / name), testBytes(size));
    }
}

TEST_F(SerialPeer, CopiesFromBoardToBoardAndIntoAFolder) {
    writeFile(board.path() / "a.txt", "alpha\n");
    fs::create_directory(board.path() / "lib");
    // Both paths start with ":", so the copy stays on the board; --no-soft-reset after the
    // positionals is still an option.
    const MainResult r = run({"-f", "cp", ":a.txt", ":b.txt", "--no-soft-reset"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(board.path() / "b.txt"), "alpha\n");

    // A destination ending in "/" copies into that folder under the source's name.
    const MainResult intoFolder = run({"-f", "cp", ":a.txt", ":lib/"});
    ASSERT_EQ(intoFolder.status, 0) << intoFolder.out;
    EXPECT_EQ(readFile(board.path() / "lib" / "a.txt"), "alpha\n");
}

TEST_F(SerialPeer, ListsCatsAndChangesTheBoardsFiles) {
    writeFile(board.path() / "main.py", "print('hi')\n");
    writeFile(board.path() / "keep.txt", "kept");
    fs::create_directory(board.path() / "lib");
    writeFile(board.path() / "lib" / "x.py", "");

    const MainResult ls = run({"-f", "ls"});
    ASSERT_EQ(ls.status, 0) << ls.out;
    EXPECT_THAT(ls.out, HasSubstr("ls :\n"));
    // Listing lines come from the board and end in "\r\n", while the tool's own echo "ls :" ends
    // in "\n"; folders are listed with a trailing "/".
    EXPECT_THAT(ls.out, HasSubstr(" main.py\r\n"));
    EXPECT_THAT(ls.out, HasSubstr(" lib/\r\n"));
    const MainResult lsLib = run({"-f", "ls", ":lib"});
    EXPECT_THAT(lsLib.out, HasSubstr("ls :lib\n"));
    EXPECT_THAT(lsLib.out, HasSubstr(" x.py\r\n"));
    EXPECT_THAT(lsLib.out, Not(HasSubstr("main.py")));

    const MainResult cat = run({"-f", "cat", ":main.py"});
    EXPECT_THAT(cat.out, HasSubstr("cat :main.py\nprint('hi')\r\n"));

    ASSERT_EQ(run({"-f", "mkdir", ":new"}).status, 0);
    EXPECT_TRUE(fs::is_directory(board.path() / "new"));
    // "new" and "main.py" without ":" are still board paths, and the echo adds the colon, as "rm
    // :main.py" shows.
    ASSERT_EQ(run({"-f", "rmdir", "new"}).status, 0);
    EXPECT_FALSE(fs::exists(board.path() / "new"));
    const MainResult rm = run({"-f", "rm", "main.py"});
    EXPECT_THAT(rm.out, HasSubstr("rm :main.py\n"));
    EXPECT_FALSE(fs::exists(board.path() / "main.py"));
    ASSERT_EQ(run({"-f", "touch", ":keep.txt", ":empty.txt"}).status, 0);
    // Touching an existing file leaves its content as it was.
    EXPECT_EQ(readFile(board.path() / "keep.txt"), "kept");
    EXPECT_TRUE(fs::exists(board.path() / "empty.txt"));
}

TEST_F(SerialPeer, AMissingFileEndsTheRunWithTheBoardsError) {
    const MainResult r = run({"-f", "cat", ":nofile"});
    // The board's traceback is shown, the connection is closed after it, and the status is 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("cat :nofile\nTraceback"));
    EXPECT_THAT(r.out, EndsWith("OSError: [Errno 2] ENOENT\r\n\nserial closed\n"));
    // A board still starting may have been reset on the way in; none after the failure.
    EXPECT_THAT(r.out.substr(r.out.find("cat :nofile")), Not(HasSubstr("perform a reset")));
}

TEST_F(SerialPeer, FilesystemUsageFaultsCloseAndFail) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-f", "cp", "main.py"}, "cp: missing destination file operand after 'main.py'\n"},
        {{"-f", "mv", "a", "b"}, "'mv' is not a filesystem command\n"},
    };
    for (const Case& c : cases) {
        const MainResult r = run(c.args);
        // These faults are found only after the board is opened, so they end with status 1 and the
        // closing line rather than the usage error's status 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, EndsWith(c.message + "serial closed\n"));
    }
    // The board was left in the friendly REPL: the next run works.
    EXPECT_EQ(run({"-f", "ls"}).status, 0);
}

TEST_F(SerialPeer, RunsCommandsAndScriptFiles) {
    writeFile(local.path() / "script.py", "for i in range(3):\n    print('line', i)\n");
    const MainResult r = run({(local.path() / "script.py").string(), "-c", "print(6*7)"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The command's 42 comes before the script's lines although -c follows the script in the
    // arguments, so the command runs first.
    EXPECT_THAT(r.out, HasSubstr("42\r\nline 0\r\nline 1\r\nline 2\r\nperform a reset\n"));

    // Board state lasts from the command into the script (one raw REPL session).
    writeFile(local.path() / "uses.py", "print(x + 1)\n");
    const MainResult shared = run({"-c", "x = 1", (local.path() / "uses.py").string()});
    EXPECT_THAT(shared.out, HasSubstr("2\r\n"));

    // An empty command is still work: no follow, a normal end.
    EXPECT_EQ(run({"-c", ""}).status, 0);

    // Without follow a program is only started: its output and error output stay unread.
    const MainResult started = run({"--no-follow", "-c", "print('unseen')\nraise ValueError"});
    // Status 0 even though the program raises, since its error output is never read.
    EXPECT_EQ(started.status, 0) << started.out;
    EXPECT_THAT(started.out, Not(HasSubstr("unseen")));
    EXPECT_THAT(started.out, EndsWith("perform a reset\nserial closed\n"));
}

// After its scripts the board is back at its prompt: an explicit follow shows nothing more and
// the run ends.
TEST_F(SerialPeer, FollowAfterScriptsEndsWithTheBoardAtItsPrompt) {
    writeFile(local.path() / "hi.py", "print('hi')\n");
    // The run is bounded to 20 seconds, and the exact output shows that nothing is printed between
    // the script's output and the reset.
    const MainResult r =
        runMainBounded({"--device", serial.port(), "--follow", (local.path() / "hi.py").string()},
                       std::chrono::seconds(20), [&] { serial.stop(); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hi\r\nperform a reset\nserial closed\n");
}

TEST_F(SerialPeer, AScriptsErrorOutputEndsTheRunAfterClosing) {
    writeFile(local.path() / "fails.py", "print('before')\nraise ValueError('boom')\n");
    const MainResult r = run({(local.path() / "fails.py").string()});
    EXPECT_EQ(r.status, 1);
    // "serial closed" comes before "Traceback", so the board's error output is printed after the
    // connection is closed.
    EXPECT_THAT(r.out, HasSubstr("before\r\nserial closed\nTraceback"));
    EXPECT_THAT(r.out, EndsWith("ValueError: boom\r\n"));
}

TEST_F(SerialPeer, CompiledModulesGoThroughTheImportHook) {
    // A module header of another version: the board's import reads it through the hook's file
    // and refuses it, which shows the hook mounted, found and read the bytes it was given.
    writeFile(local.path() / "old.mpy", std::string("M\x05\x00\x1f", 4));
    const MainResult r = run({(local.path() / "old.mpy").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("ValueError: incompatible .mpy file"));

    // Not led by "M", or empty: plain scripts.
    writeFile(local.path() / "plain.mpy", "print('plain')");
    // An empty file is run as an empty script and does not stop the files after it.
    writeFile(local.path() / "empty.mpy", "");
    const MainResult plain =
        run({(local.path() / "plain.mpy").string(), (local.path() / "empty.mpy").string()});
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_THAT(plain.out, HasSubstr("plain"));
}

TEST_F(SerialPeer, TheBridgesUploadWorksTwiceOnOnePort) {
    writeFile(local.path() / "main.py", "print('uploaded')\n");
    const std::string path = (local.path() / "main.py").string();
    // The second run succeeds on the same port, so the first one left the port and the board
    // usable.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        const MainResult r =
            runMain({"--no-soft-reset", "--device", serial.port(), "-f", "cp", path, ":"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_THAT(r.out, EndsWith("cp " + path + " :\nperform a reset\nserial closed\n"));
        EXPECT_EQ(readFile(board.path() / "main.py"), "print('uploaded')\n");
    }
}

TEST_F(SerialPeer, ExecfileRunsALocalScriptAndCloses) {
    writeFile(local.path() / "hello.py", "print('hello from', 'file')\n");
    testing::internal::CaptureStdout();
    pyboard::execfile(local.path() / "hello.py", serial.port());
    const std::string out = testing::internal::GetCapturedStdout();
    // execfile opens the port, runs the script and closes, so its output ends with the closing
    // line.
    EXPECT_THAT(out, EndsWith("hello from file\r\nserial closed\n"));
}

TEST(CommandLine, AMissingPortEndsTheRunButNotTheProcess) {
    support::TempFolder dir;
    const std::string port = (dir.path() / "ttyNone").string();
    const MainResult r = runMain({"--no-soft-reset", "--device", port, "-f", "cp", "x", ":"});
    EXPECT_EQ(r.status, 1);
    // runMain returns with status 1 and a single stdout line naming the port, rather than ending
    // the test process.
    EXPECT_EQ(r.out, "failed to access " + port + "\n");
}

TEST(ProcessPeer, CopiesThroughAChildProcessBoard) {
    support::TempFolder board, local;
    const std::string data = testBytes(5000);
    writeFile(local.path() / "data.bin", data);
    // The device text comes from the peer and makes runMain start a child-process board that
    // serves `board`.
    const std::string device = peer::processDevice(board.path());

    const MainResult up =
        runMain({"-d", device, "-f", "cp", (local.path() / "data.bin").string(), ":d.bin"});
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_EQ(readFile(board.path() / "d.bin"), data);

    const MainResult down =
        runMain({"-d", device, "-f", "cp", ":d.bin", (local.path() / "back.bin").string()});
    ASSERT_EQ(down.status, 0) << down.out;
    EXPECT_EQ(readFile(local.path() / "back.bin"), data);
}

// The telnet board listens on a free port, not on 23, so the connection is made here rather
// than from a device text.
TEST(TelnetPeer, CopiesThroughATelnetLogin) {
    support::TempFolder board, local;
    peer::TelnetBoard net(board.path());
    const std::string data = testBytes(5000);
    writeFile(local.path() / "data.bin", data);

    testing::internal::CaptureStdout();
    // The login matches the default user and password, and the telnet board's free port is passed
    // in directly.
    pyboard::Pyboard pyb(std::make_unique<pyboard::TelnetToSerial>(
        "127.0.0.1", "micro", "quartz", 10s, pyboard::defaultPause(), net.port()));
    pyb.enter_raw_repl(false);
    pyboard::filesystem_command(pyb, {"cp", (local.path() / "data.bin").string(), ":d.bin"});
    pyboard::filesystem_command(pyb, {"cp", ":d.bin", (local.path() / "back.bin").string()});
    // exec_ returns the board's output with its "\r\n", confirming the 5000 bytes on the board
    // side.
    EXPECT_EQ(pyb.exec_("print(len(open('d.bin','rb').read()))"), "5000\r\n");
    pyb.exit_raw_repl();
    pyb.close();
    // Only the closing line was printed, so the "cp ..." echo seen in the command-line runs does
    // not come from filesystem_command itself.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "serial closed\n");
    EXPECT_EQ(readFile(board.path() / "d.bin"), data);
    EXPECT_EQ(readFile(local.path() / "back.bin"), data);
}

// A run without work over telnet: the login leaves the board's prompt unread, which is no output
// to follow.
TEST(TelnetPeer, ARunWithoutWorkEnds) {
    support::TempFolder board;
    // The board must listen on port 23, which a bare IP device text uses, so it runs in a network
    // namespace of its own; false means none could be made.
    const bool ran = inPrivateNetwork([&] {
        peer::TelnetBoard net(board.path(), 23);
        // The run is bounded to 5 seconds, and the exact output shows nothing was followed after
        // connecting.
        const MainResult r = runMainBounded({"-d", "127.0.0.1"}, 5s, [&] { net.stop(); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "perform a reset\nserial closed\n");
    });
    if (!ran) GTEST_SKIP() << "no network namespace of our own";
}

}  // namespace
