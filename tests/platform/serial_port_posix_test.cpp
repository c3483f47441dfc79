/*
 * Exercises SerialPort on pseudo-terminal pairs from PtyPair: bytes in both directions, how a read
 * ends by its size or by inter-byte silence, exclusive opening, modem-line calls, close-on-exec,
 * failures to open, hang-up of the far end and a write time-out. It also checks the free functions
 * isDisconnection, serialWaitNaps and parseBaudRate. Each test creates its own pair, so no port
 * state is shared between tests. quick() gives default settings with a short inter-byte time-out,
 * 100 ms unless a test passes another.
 */
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using platform::SerialOpenError;
using platform::SerialPort;
using platform::SerialSettings;
using Clock = std::chrono::steady_clock;

SerialSettings quick(std::chrono::milliseconds interByte = 100ms) {
    SerialSettings settings;
    settings.interByteTimeout = interByte;
    return settings;
}

TEST(SerialPort, PassesBytesBothWaysAndCountsWhatWaits) {
    PtyPair pair;
    SerialSettings settings = quick();
    settings.baudRate = 115200;
    auto a = SerialPort::open(pair.portA(), settings);
    auto b = SerialPort::open(pair.portB(), quick());

    // Built with an explicit length: the NUL after 'a' would otherwise end the string after one
    // byte.
    std::string sent("a\0b\x04\xff", 5);
    EXPECT_EQ(a.write(sent), 5u);
    ASSERT_TRUE(b.waitReadable(2s));
    // The pair may deliver the bytes in pieces, so this waits up to a second for all five to be
    // counted before the exact count is checked.
    support::eventually([&] { return b.bytesWaiting() >= 5; }, 1s);
    EXPECT_EQ(b.bytesWaiting(), 5u);
    EXPECT_EQ(b.read(5), sent);
    EXPECT_EQ(b.bytesWaiting(), 0u);
    // A zero time-out only looks; with nothing left to read, waitReadable returns false at once.
    EXPECT_FALSE(b.waitReadable(0ms));

    b.write("pong");
    EXPECT_EQ(a.read(4), "pong");
}

TEST(SerialPort, ReadReturnsOnceTheSizeHasArrived) {
    PtyPair pair;
    auto a = SerialPort::open(pair.portA(), quick(5000ms));
    auto b = SerialPort::open(pair.portB(), quick());
    b.write("abcdef");
    auto start = Clock::now();
    EXPECT_EQ(a.read(3), "abc");
    EXPECT_EQ(a.read(3), "def");
    // Both reads asked for exactly what had arrived, so the size ended them; taking under 2 s
    // shows neither waited out the 5 s inter-byte time-out.
    EXPECT_LT(Clock::now() - start, 2s);  // never waited for the long inter-byte time-out
}

TEST(SerialPort, FirstByteWaitsWithoutLimitThenSilenceEndsTheRead) {
    PtyPair pair;
    auto a = SerialPort::open(pair.portA(), quick(1000ms));
    auto b = SerialPort::open(pair.portB(), quick());
    std::thread writer([&] {
        std::this_thread::sleep_for(1300ms);  // longer than the inter-byte time-out
        b.write("xy");
    });
    auto start = Clock::now();
    std::string got = a.read(10);
    auto elapsed = Clock::now() - start;
    writer.join();
    EXPECT_EQ(got, "xy");
    // 1.3 s for the first byte, then one full second of silence.
    EXPECT_GE(elapsed, 2250ms);
    // The 4 s ceiling shows that one second of silence ended the read, not some longer wait.
    EXPECT_LT(elapsed, 4000ms);
}

TEST(SerialPort, ExclusiveAccessKeepsASecondOpenerOutUntilClosed) {
    PtyPair pair;
    SerialSettings exclusive = quick();
    exclusive.exclusive = true;
    auto first = SerialPort::open(pair.portA(), exclusive);
    auto start = Clock::now();
    EXPECT_THROW(SerialPort::open(pair.portA(), exclusive), SerialOpenError);
    EXPECT_LT(Clock::now() - start, 500ms);  // refused at once, not waited for
    first.close();
    EXPECT_FALSE(first.isOpen());
    auto again = SerialPort::open(pair.portA(), exclusive);
    EXPECT_TRUE(again.isOpen());
}

TEST(SerialPort, ModemLinesAreToleratedOnAPseudoTerminal) {
    PtyPair pair;
    SerialSettings settings = quick();
    settings.dtr = false;
    settings.rts = false;
    settings.rtsCts = true;
    settings.dsrDtr = true;
    auto port = SerialPort::open(pair.portA(), settings);
    EXPECT_NO_THROW(port.setDtr(true));
    EXPECT_NO_THROW(port.setRts(true));
    EXPECT_NO_THROW(port.setRts(false));
    EXPECT_NO_THROW(port.setDtr(false));
    EXPECT_NO_THROW(port.setLines(true, false));
    EXPECT_NO_THROW(port.setLines(false, true));
}

TEST(SerialPort, DescriptorDoesNotReachChildProcesses) {
    PtyPair pair;
    auto port = SerialPort::open(pair.portA(), quick());
    // system() runs its shell without closing anything: only close-on-exec keeps the port out.
    std::FILE* listing = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done", "r");
    ASSERT_NE(listing, nullptr);
    std::string fds;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, listing)) fds.append(buffer, n);
    ::pclose(listing);
    EXPECT_NE(fds.find("pipe:"), std::string::npos) << fds;  // the listing did run
    // The listing names what each of the shell's descriptors links to; the port's path must be
    // absent from it.
    EXPECT_EQ(fds.find(pair.portA()), std::string::npos) << fds;
}

TEST(SerialPort, OpenFailuresAreTellable) {
    EXPECT_THROW(SerialPort::open("/dev/qorvex-no-such-port", quick()), SerialOpenError);
    EXPECT_THROW(SerialPort::open("/dev/null", quick()), SerialOpenError);  // no terminal

    PtyPair pair;
    SerialSettings odd = quick();
    // 12345 is not a standard rate; the test expects std::invalid_argument naming the rate, not
    // SerialOpenError, so a caller that retries on SerialOpenError does not wait on it.
    odd.baudRate = 12345;
    try {
        SerialPort::open(pair.portA(), odd);
        ADD_FAILURE() << "an unsupported baud rate opened";
    } catch (const SerialOpenError&) {
        ADD_FAILURE() << "an unsupported baud rate must not look like a port to wait for";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("12345"), std::string::npos);
    }
}

TEST(SerialPort, HangUpOfTheFarEndEndsAWaitingRead) {
    auto pair = std::make_unique<PtyPair>();
    auto port = SerialPort::open(pair->portA(), quick());
    std::thread unplug([&] {
        std::this_thread::sleep_for(100ms);
        // Stopping the pair takes away the far end while read(1) waits with no byte; the read must
        // throw a system_error that isDisconnection accepts.
        pair->stop();
    });
    try {
        port.read(1);
        ADD_FAILURE() << "a read of a vanished device returned";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(platform::isDisconnection(e)) << e.what();
    }
    unplug.join();
}

TEST(SerialPort, OnlyAVanishedDeviceCountsAsADisconnection) {
    auto generic = [](int code) {
        return std::system_error(code, std::generic_category(), "port");
    };
    // Of these three codes, only ENXIO counts as a disconnection; a time-out or a busy device does
    // not.
    EXPECT_TRUE(platform::isDisconnection(generic(ENXIO)));
    EXPECT_FALSE(platform::isDisconnection(generic(ETIMEDOUT)));
    EXPECT_FALSE(platform::isDisconnection(generic(EBUSY)));
}

TEST(SerialPort, AWaitThatAByteEndsTakesNoNap) {
    PtyPair pair;
    auto a = SerialPort::open(pair.portA(), quick());
    auto b = SerialPort::open(pair.portB(), quick());
    const auto napsBefore = platform::serialWaitNaps();
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);  // the wait has begun
        b.write("!");
    });
    EXPECT_TRUE(a.waitReadable(60s));
    writer.join();
    EXPECT_EQ(a.read(1), "!");
    EXPECT_EQ(platform::serialWaitNaps(), napsBefore);
}

TEST(SerialPort, AWriteTheFarEndNeverTakesEndsWithAnErrorAfterTheLimit) {
    PtyPair pair;  // nobody opens the far end: socat stops taking bytes once its buffers fill
    auto port = SerialPort::open(pair.portA(), quick(100ms));
    // 4 MiB with a 100 ms limit: once the far end stops taking bytes, the write must stop with
    // ETIMEDOUT rather than block.
    const std::string lots(4 << 20, 'x');
    try {
        port.write(lots);
        ADD_FAILURE() << "a write nobody reads ended";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
    }
}

TEST(SerialPort, BaudRateTextMustBeADecimalInteger) {
    EXPECT_EQ(platform::parseBaudRate("115200"), 115200u);
    // Surrounding whitespace is accepted; empty text, words, the letter O for zero, a sign, a
    // fraction, hexadecimal and 99999999999, which is beyond 32 bits, must all throw
    // invalid_argument.
    EXPECT_EQ(platform::parseBaudRate(" 9600\n"), 9600u);
    for (const char* text : {"", "fast", "96OO", "-9600", "1.5", "0x2580", "99999999999"}) {
        EXPECT_THROW(platform::parseBaudRate(text), std::invalid_argument) << text;
    }
}

}  // namespace
