// The command line's copy against boards that never stop talking: a program that ignores Ctrl-C
// and prints a line a second, a blank flash whose ROM boots over and over, a telnet board that
// floods after its login, and one that negotiates without end after it. Each run ends with its
// error in time, within a memory limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "tests/pyboard/isolation.h"
#include "tests/pyboard/scripted_telnet_board.h"
#include "tests/pyboard/talking_board.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_folder.h"
#include "tools/pyboard/cli.h"
#include "tools/pyboard/connection.h"
#include "tools/pyboard/errors.h"

namespace {

using namespace std::chrono_literals;
using talking::bootLoop;
using talking::fastClock;
using talking::fastPause;
using talking::romAdvice;
using talking::TalkingSerialBoard;
using ::testing::HasSubstr;
using ::testing::Not;

// The copy as a user types it, in a limited child; "status N" ends what it printed.
LimitedEnd copyTo(const std::string& device, const std::filesystem::path& file) {
    return runLimited(
        [&] {
            try {
                pyboard::main({{"-d", device, "-f", "cp", file.string(), ":"}}, fastPause(),
                              fastClock());
                return std::string("status 0");
            } catch (const pyboard::ExitRequest& request) {
                return "status " + std::to_string(request.status());
            }
        },
        256u << 20, 30s);
}

TEST(EndlessBoard, ACopyEndsWithItsErrorInTime) {
    support::TempFolder local;
    const auto file = local.path() / "x.py";
    std::ofstream(file) << "print('x')\n";
    struct Case {
        const char* board;
        std::function<LimitedEnd()> run;
        bool romAdvice;
        const char* error = "could not enter raw repl";
    };
    // A telnet board on port 23 of a network of the run's own.
    const auto overTelnet = [&](scripted::TelnetBoard::Script script) {
        LimitedEnd end{"no network of its own", false, {}};
        inPrivateNetwork([&] {
            scripted::TelnetBoard board(script, 23);
            end = copyTo("127.0.0.1", file);
        });
        return end;
    };
    const Case cases[] = {
        {"a line a second",
         [&] {
             TalkingSerialBoard board("tick, and Ctrl-C is ignored\r\n", 1000ms);
             return copyTo(board.port(), file);
         },
         false},
        {"blank flash",
         [&] {
             TalkingSerialBoard board(bootLoop, 10ms);
             return copyTo(board.port(), file);
         },
         true},
        {"telnet flood",
         [&] {
             return overTelnet([](scripted::TelnetBoard& b) {
                 b.login();
                 const std::string junk(64 * 1024, 'j');
                 for (;;) b.send(junk);  // never reading
             });
         },
         false},
        // Sends no data after the login: the interrupts go out between the answers, and none
        // is answered.
        {"telnet negotiation",
         [&] {
             return overTelnet([](scripted::TelnetBoard& b) {
                 b.login();
                 b.negotiateForever();
             });
         },
         false, "could not interrupt running program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        const LimitedEnd end = c.run();
        ASSERT_TRUE(end.ended) << end.text;
        EXPECT_THAT(end.text, HasSubstr(std::string(c.error) + "\nserial closed\nstatus 1"));
        EXPECT_EQ(end.text.find(romAdvice) != std::string::npos, c.romAdvice);
        // 10 s of the run's time per wait, a few waits: far below 30 s of the wall's.
        EXPECT_LT(end.took, 10s);
        EXPECT_LT(end.text.size(), 64u * 1024);
    }
}

}  // namespace
