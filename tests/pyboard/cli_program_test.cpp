// The pyboard program: exit statuses from the entry's outcomes, and Ctrl-C while it shows a
// board program's output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/child_process.h"
#include "tests/pyboard/micropython_peer.h"

namespace {

using testing::HasSubstr;

platform::ChildProcess startPyboard(std::vector<std::string> args) {
    // The program is the built binary under QORVEX_DIST_DIR, started with the given arguments.
    args.insert(args.begin(), std::string(QORVEX_DIST_DIR) + "/pyboard");
    // stderr is merged into the stdout pipe, so one read sees usage errors and board output in the
    // order written.
    return platform::ChildProcess::spawn(
        {.argv = args, .newSession = true, .pipeStdout = true, .mergeStderr = true});
}

// Reads the child's output until `text` has come, or to its end.
std::string readUntil(platform::ChildProcess& child, const std::string& text) {
    std::string out;
    char buffer[256];
    while (out.find(text) == std::string::npos) {
        const std::size_t n = child.readStdout(buffer, sizeof buffer);
        // A read of zero bytes means the child's output has ended, which stops the loop when
        // `text` never comes.
        if (n == 0) break;
        out.append(buffer, n);
    }
    return out;
}

TEST(Program, ExitStatusFollowsHowTheRunEnded) {
    support::TempFolder dir;
    const std::string missing = (dir.path() / "ttyNone").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shows;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Run scripts on the pyboard."},
        {{"--reset", "--no-reset"}, 2, "pyboard: error: "},
        {{"-d", missing, "-c", "pass"}, 1, "failed to access " + missing},
        // An error the run does not report itself reaches the program entry.
        {{"-d", "/dev/null", "-b", "fast"}, 1, "fast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto child = startPyboard(c.args);
        // The marker is never printed, so reading goes on until the child's output ends.
        const std::string out = readUntil(child, "\x01never");
        EXPECT_EQ(child.wait(), c.status);
        EXPECT_THAT(out, HasSubstr(c.shows));
    }
}

TEST(Program, CtrlCWhileFollowingEndsWithStatusOne) {
    support::TempFolder board;
    peer::SerialBoard serial(board.path());
    auto child =
        startPyboard({"-d", serial.port(), "-c",
                      "import time\nfor i in range(60):\n print('tick', i)\n time.sleep(0.05)\n"});
    const std::string shown = readUntil(child, "tick 2\r\n");
    ASSERT_THAT(shown, HasSubstr("tick 2\r\n"));
    ::kill(static_cast<pid_t>(child.pid()), SIGINT);
    const std::string rest = readUntil(child, "\x01never");
    // The program ends with status 1 before the last tick and without printing the closing line.
    EXPECT_EQ(child.wait(), 1);
    EXPECT_THAT(rest, testing::Not(HasSubstr("tick 59")));
    EXPECT_THAT(rest, testing::Not(HasSubstr("serial closed")));
}

}  // namespace
