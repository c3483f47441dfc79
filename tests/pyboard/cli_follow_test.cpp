// The command line's follow step against a scripted board on a pseudo-terminal line: which runs
// follow, how long they wait, and what a board program's error output does to the end of the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "tests/pyboard/run_main.h"
#include "tests/support/pty_pair.h"

namespace {

using namespace std::chrono_literals;

// Runs main on end A of a line whose far end, `board`, the test plays.
struct FollowRun {
    PtyPair pair;
    platform::SerialPort board = platform::SerialPort::open(pair.portB(), {});
    // Held open so that what the board sends waits on this end before the run opens it.
    platform::SerialPort near = platform::SerialPort::open(pair.portA(), {});

    // `boardOutput` has already arrived when the run starts.
    MainResult run(const std::string& boardOutput, std::vector<std::string> args) {
        if (!boardOutput.empty()) {
            board.write(boardOutput);
            EXPECT_TRUE(near.waitReadable(2s));
            for (int i = 0; i < 100 && near.bytesWaiting() < boardOutput.size(); ++i) {
                near.waitReadable(10ms);
            }
        }
        args.insert(args.begin(), {"-d", pair.portA()});
        return runBounded(args);
    }

    // A run stuck in a follow is set free by the two end markers it waits for.
    MainResult runBounded(const std::vector<std::string>& args) {
        return runMainBounded(args, 5s, [&] { board.write("\x04\x04"); });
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
        // A quiet board is looked at once.
        {{}, "", 0, "perform a reset\nserial closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        FollowRun line;
        const MainResult r = line.run(c.boardOutput, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

// A board that answers the raw REPL in plain mode and prints its program's output only after a
// while; leaving the raw REPL brings its greeting, as from a real board.
class LateBoard {
  public:
    LateBoard(platform::SerialPort& port, std::chrono::milliseconds delay)
        : port_(port), delay_(delay), thread_([this] { serve(); }) {}
    ~LateBoard() {
        done_ = true;
        thread_.join();
    }

  private:
    void serve() {
        bool raw = false, prompted = false;
        std::size_t skip = 0;  // the rest of a raw-paste request
        while (!done_) {
            if (!port_.waitReadable(10ms)) continue;
            for (char c : port_.read(port_.bytesWaiting())) {
                if (skip > 0) {
                    --skip;
                } else if (!raw && c == '\x03' && !prompted) {
                    prompted = true;
                    port_.write("\r\n>>> ");
                } else if (!raw && c == '\x01') {
                    raw = true;
                    port_.write("raw REPL; CTRL-B to exit\r\n>");
                } else if (raw && c == '\x05') {
                    skip = 2;
                    port_.write(std::string("R\x00", 2));
                } else if (raw && c == '\x02') {
                    raw = false;
                    port_.write(
                        "\r\nMicroPython v1.27.0 on a board\r\nType \"help()\" for more "
                        "information.\r\n>>> ");
                } else if (raw && c == '\x04') {
                    port_.write("OK");
                    std::this_thread::sleep_for(delay_);
                    port_.write("late\r\n\x04\x04>");
                }
            }
        }
    }

    platform::SerialPort& port_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(CliFollow, AProgramsLateOutputIsShownAndTheQuietBoardAfterItIsNotWaitedFor) {
    const std::vector<std::vector<std::string>> runs = {
        {"--no-soft-reset", "-c", "print('late')"},
        {"--no-soft-reset", "--follow", "-c", "print('late')"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        FollowRun line;
        LateBoard board(line.board, 300ms);
        std::vector<std::string> withDevice = args;
        withDevice.insert(withDevice.begin(), {"-d", line.pair.portA()});
        const MainResult r = line.runBounded(withDevice);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "late\r\nperform a reset\nserial closed\n");
    }
}

}  // namespace
