// The command line's follow step against a scripted board on a pseudo-terminal line: which runs
// follow, and what a board program's error output does to the end of the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "tests/pyboard/pty_pair.h"
#include "tests/pyboard/run_main.h"

namespace {

using namespace std::chrono_literals;

// Runs main on end A of a line whose far end has already sent `boardOutput`.
struct FollowRun {
    PtyPair pair;
    platform::SerialPort board = platform::SerialPort::open(pair.portB(), {});
    // Held open so that what the board sends waits on this end before the run opens it.
    platform::SerialPort near = platform::SerialPort::open(pair.portA(), {});

    MainResult run(const std::string& boardOutput, std::vector<std::string> args) {
        board.write(boardOutput);
        EXPECT_TRUE(near.waitReadable(2s));
        for (int i = 0; i < 100 && near.bytesWaiting() < boardOutput.size(); ++i) {
            near.waitReadable(10ms);
        }
        args.insert(args.begin(), {"-d", pair.portA()});
        return runMain(args);
    }
};

TEST(CliFollow, ARunWithoutWorkFollowsEvenWithNoFollow) {
    struct Case {
        std::vector<std::string> args;
        std::string boardOutput;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{}, "shown\n\x04\x04", 0, "shown\nperform a reset\nserial closed\n"},
        {{"--no-follow", "--no-reset"}, "shown\n\x04\x04", 0, "shown\nserial closed\n"},
        // Error output: the line is closed first, then the error output is shown.
        {{"--no-follow"}, "shown\n\x04oops\x04", 1, "shown\nserial closed\noops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        FollowRun line;
        const MainResult r = line.run(c.boardOutput, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
