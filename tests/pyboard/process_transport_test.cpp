// The process transports: a child's pipes, or the pseudo-terminal a child announces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/process_to_serial.h"
#include "tools/pyboard/pyboard.h"

namespace {

using namespace std::chrono_literals;
using pyboard::Pyboard;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
namespace fs = std::filesystem;

// Gone: no such process, or only a zombie left for its reaper.
bool gone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto state = line.find(") ");
    return state == std::string::npos || line[state + 2] == 'Z';
}

bool endsSoon(long pid) {
    return support::eventually([&] { return gone(pid); }, 2s);
}

// The process whose command line holds `marker`; -1 when there is none.
long processWith(const std::string& marker) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
        if (cmdline.find(marker) != std::string::npos && !gone(std::stol(name))) {
            return std::stol(name);
        }
    }
    return -1;
}

std::string readLine(pyboard::Connection& connection) {
    std::string line;
    while (line.empty() || line.back() != '\n') line += connection.read(1);
    return line;
}

// A folder of its own per test, removed afterwards.
class TempFolder : public support::TempFolder {
  public:
    TempFolder() : support::TempFolder("qorvex-proc") {}
    fs::path script(const std::string& name, const std::string& text) const {
        auto file = put(name, text);
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }
};

TEST(ProcessTransport, ChildEchoesThroughItsPipesAndCloseEndsItsGroup) {
    // The background sleep shows the whole process group ends, not only the shell.
    Pyboard board("exec:sleep 30 & echo $!; exec cat");
    auto& link = board.serial();
    long sleeper = std::stol(readLine(link));

    link.write(std::string("ab\0\x04", 4));
    EXPECT_TRUE(link.waitReadable(2s));
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(link.inWaiting(), 1u);  // a readiness answer, not a count
    EXPECT_EQ(link.read(4), std::string("ab\0\x04", 4));
    EXPECT_EQ(link.inWaiting(), 0u);
    EXPECT_FALSE(link.waitReadable(10ms));

    CaptureStdout();
    board.close();
    EXPECT_EQ(GetCapturedStdout(), "serial closed\n");
    EXPECT_TRUE(endsSoon(sleeper));
}

TEST(ProcessTransport, ReadEndsAtTheEndOfTheChildsOutput) {
    Pyboard board("exec:printf abc");
    auto& link = board.serial();
    EXPECT_EQ(link.read(10), "abc");
    EXPECT_THROW(link.read(2), std::system_error);  // nothing more will ever come
    EXPECT_EQ(link.inWaiting(), 1u);                // the end reads as readable
    // Writing to a child that has ended is an error, not the end of this process.
    const auto refused = [&] {
        try {
            link.write("x");
            return false;
        } catch (const std::system_error&) {
            return true;
        }
    };
    EXPECT_TRUE(support::eventually(refused, 2s));
}

TEST(PtyTransport, OpensTheTerminalTheChildAnnounces) {
    TempFolder folder;
    auto link = (folder.path() / "pty").string();
    long socat = -1;
    {
        Pyboard board("execpty:socat -d -d pty,raw,echo=0,link=" + link + " EXEC:cat");
        socat = processWith(link);
        // Only EXPECTs until close: a failed test must still end socat.
        EXPECT_GT(socat, 0);
        // made just after the start line
        EXPECT_TRUE(support::eventually([&] { return fs::is_symlink(link); }, 2s));
        if (fs::is_symlink(link)) {
            EXPECT_TRUE(fs::read_symlink(link).string().starts_with("/dev/pts/"));
        }
        board.serial().write("hello\xff");
        EXPECT_EQ(board.serial().read(6), "hello\xff");
        EXPECT_EQ(board.serial().inWaiting(), 0u);

        CaptureStdout();
        board.close();
        EXPECT_EQ(GetCapturedStdout(), "serial closed\n");
    }
    if (socat > 0) {
        EXPECT_TRUE(endsSoon(socat));
    }
}

TEST(PtyTransport, StartLineWithoutTerminalEndsTheRunWithStatusOne) {
    TempFolder folder;
    auto script =
        folder.script("noterm", "#!/bin/sh\necho \"no terminal from $$\"\nexec sleep 30\n");
    CaptureStdout();
    try {
        Pyboard board("execpty:" + script.string());
        ADD_FAILURE() << "opened without a terminal";
    } catch (const pyboard::ExitRequest& e) {
        EXPECT_EQ(e.status(), 1);
    }
    std::string out = GetCapturedStdout();
    const std::string prefix =
        "Error: unable to find PTY device in startup line: no terminal from ";
    ASSERT_TRUE(out.starts_with(prefix)) << out;
    ASSERT_TRUE(out.ends_with("\n")) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1);  // the line's own end, nothing added
    EXPECT_TRUE(endsSoon(std::stol(out.substr(prefix.size()))));
}

TEST(PtyTransport, ArgumentsSplitAtWhitespaceWithoutAShell) {
    TempFolder folder;
    // A shell would expand the $HOME; without one the argument arrives as written.
    auto script = folder.script("args", "#!/bin/sh\necho \"[$1][$2]\"\n");
    CaptureStdout();
    EXPECT_THROW(Pyboard("execpty:" + script.string() + " \t $HOME   two "), pyboard::ExitRequest);
    EXPECT_EQ(GetCapturedStdout(),
              "Error: unable to find PTY device in startup line: [$HOME][two]\n");
}

TEST(PtyTransport, ProgramThatCannotStartIsThePlatformsError) {
    CaptureStdout();
    EXPECT_THROW(Pyboard("execpty:/nonexistent/qorvex-board"), std::system_error);
    EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace
