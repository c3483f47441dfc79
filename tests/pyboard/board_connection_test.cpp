// Choosing and opening a board's connection: transport choice, the serial wait loop, close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/serial_port.h"
#include "tests/pyboard/recording_pause.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_folder.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"
#include "tools/pyboard/transport_choice.h"

namespace {

using namespace std::chrono_literals;
using pyboard::Pyboard;
using pyboard::PyboardError;
using pyboard::PyboardOptions;
using pyboard::Transport;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(TransportChoice, FollowsTheDeviceText) {
    struct Case {
        const char* device;
        Transport transport;
    };
    // Telnet needs four dot-separated parts, yet not all-numeric ones: '1a.b.c.2' and
    // '1.2.3.exec:4' are telnet, while '1.2.3.x' and 'a.b.c.1' are serial. A telnet match wins
    // over an exec: inside it, 'exec:' with nothing after it still runs a process, and 'exec'
    // without the colon is serial, as is the empty text.
    const Case cases[] = {
        {"COM5", Transport::Serial},     {"/dev/ttyACM0", Transport::Serial},
        {"", Transport::Serial},         {"192.168.1.1", Transport::Telnet},
        {"1a.b.c.2", Transport::Telnet}, {"1.2.3", Transport::Serial},
        {"a.b.c.1", Transport::Serial},  {"1.2.3.4.5", Transport::Serial},
        {"1.2.3.x", Transport::Serial},  {"exec:cat", Transport::Process},
        {"exec:", Transport::Process},   {"execpty:socat x", Transport::ProcessPty},
        {"exec", Transport::Serial},     {"1.2.3.exec:4", Transport::Telnet},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pyboard::transportFor(c.device), c.transport) << '"' << c.device << '"';
    }
}

class SerialOpening : public testing::Test {
  protected:
    // Every pause goes to the RecordingPause, so each pause's length and wake-up are recorded, and
    // a test can act during one through pauses.during.
    PyboardOptions options(int wait) {
        PyboardOptions o;
        o.wait = wait;
        o.pause = pauses.pause();
        return o;
    }
    // Expects creation to fail with "failed to access"; returns the console output.
    std::string failure(const std::string& device, int wait) {
        CaptureStdout();
        try {
            Pyboard board(device, options(wait));
            ADD_FAILURE() << device << " opened";
        } catch (const PyboardError& e) {
            // The message carries the device text exactly as given.
            EXPECT_EQ(std::string(e.what()), "failed to access " + device);
        }
        return GetCapturedStdout();
    }

    RecordingPause pauses;
    const std::string missing = "/dev/qorvex-no-such-port";
};

TEST_F(SerialOpening, WaitZeroFailsAtOnceAndSilently) {
    // A wait of 0 prints no waiting line and never pauses.
    EXPECT_EQ(failure(missing, 0), "");
    EXPECT_TRUE(pauses.calls.empty());
}

TEST_F(SerialOpening, NegativeWaitMakesNoAttempt) {
    PtyPair pair;  // a port that would open
    // This port would open, so the failure shows that a negative wait makes no attempt at all.
    EXPECT_EQ(failure(pair.portA(), -1), "");
    EXPECT_TRUE(pauses.calls.empty());
}

TEST_F(SerialOpening, PortThatNeverComesIsWaitedForOneSecondPerAttempt) {
    EXPECT_EQ(failure(missing, 2), "Waiting 2 seconds for pyboard ...\n");
    // A wait of 2 gives three one-second pauses before the failure, and each pause prints a dot.
    ASSERT_EQ(pauses.calls.size(), 3u);
    for (const auto& call : pauses.calls) {
        EXPECT_EQ(call.length, 1000ms);
        EXPECT_EQ(call.wakeOn, nullptr);  // a full second: nothing to wake it
    }
}

TEST_F(SerialOpening, PortAppearingDuringTheWaitOpens) {
    PtyPair pair;
    support::TempFolder folder("qorvex-wait");
    auto device = (folder.path() / "ttyLATE").string();
    // The symlink appears during the first pause, so the next attempt opens end A through it; the
    // bytes crossing to end B show the board holds the real port.
    pauses.during = [&](std::size_t) { std::filesystem::create_symlink(pair.portA(), device); };

    CaptureStdout();
    {
        Pyboard board(device, options(2));
        board.serial().write("late");
        auto far = platform::SerialPort::open(pair.portB(), {});
        EXPECT_EQ(far.read(4), "late");
    }
    EXPECT_EQ(GetCapturedStdout(), "Waiting 2 seconds for pyboard .\n");
    EXPECT_EQ(pauses.calls.size(), 1u);
}

TEST_F(SerialOpening, BusyPortIsRetriedUntilReleased) {
    PtyPair pair;
    platform::SerialSettings exclusive;
    exclusive.exclusive = true;
    auto holder = platform::SerialPort::open(pair.portA(), exclusive);
    // Closing the exclusive holder during the first pause lets the next attempt open, so a busy
    // port is retried like a missing one and prints one dot.
    pauses.during = [&](std::size_t) { holder.close(); };

    CaptureStdout();
    Pyboard board(pair.portA(), options(1));
    EXPECT_EQ(GetCapturedStdout(), "Waiting 1 seconds for pyboard .\n");
}

TEST_F(SerialOpening, AnInterruptedWaitEndsItsLine) {
    struct Interrupted {};
    pauses.during = [](std::size_t n) {
        if (n == 1) throw Interrupted();  // Ctrl-C in the second pause
    };
    CaptureStdout();
    EXPECT_THROW(Pyboard(missing, options(3)), Interrupted);
    // The pause that throws is the second, so one dot was printed; the waiting line is still ended
    // with a newline before the exception passes on.
    EXPECT_EQ(GetCapturedStdout(), "Waiting 3 seconds for pyboard .\n");
}

TEST_F(SerialOpening, BaudRateTextWithoutANumberFailsWithoutRetrying) {
    PyboardOptions o = options(2);
    o.baudrate = "fast";
    CaptureStdout();
    // The invalid baud text ends creation before any attempt: no waiting line and no pause, unlike
    // a missing port.
    EXPECT_THROW(Pyboard(missing, o), std::invalid_argument);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(pauses.calls.empty());
}

TEST(BoardConnection, SerialPortCarriesBytesAndClosePrintsTheLine) {
    PtyPair pair;
    Pyboard board(pair.portA());
    // A new board starts outside the raw REPL, with raw paste turned on.
    EXPECT_FALSE(board.in_raw_repl);
    EXPECT_TRUE(board.use_raw_paste);
    auto far = platform::SerialPort::open(pair.portB(), {});
    far.write("\r\n>>> ");
    EXPECT_EQ(board.serial().read(6), "\r\n>>> ");
    board.serial().dtr(false);  // a pseudo-terminal has no lines: accepted
    board.serial().rts(true);
    board.serial().write("\x03");
    EXPECT_EQ(far.read(1), "\x03");

    CaptureStdout();
    board.close();
    // close reports itself on the console with this exact line.
    EXPECT_EQ(GetCapturedStdout(), "serial closed\n");
}

}  // namespace
