// Run by with-com-ports: COM5 and COM6 are the two ends of one pseudo-terminal pair.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/serial_port.h"

namespace {

using namespace std::chrono_literals;
using platform::SerialOpenError;
using platform::SerialPort;
using platform::SerialSettings;

// Wine does not enforce share modes on devices; Windows itself refuses a second opener.
bool underWine() {
    // wine_get_version is looked up as an ntdll export; where it is absent, GetProcAddress returns
    // null and the function yields false.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Every port here runs at 115200 baud; these tests vary only the exclusive flag and the inter-byte
// time-out, which defaults to one second.
SerialSettings settings(bool exclusive = false,
                        std::chrono::milliseconds interByte = std::chrono::milliseconds(1000)) {
    SerialSettings s;
    s.baudRate = 115200;
    s.exclusive = exclusive;
    s.interByteTimeout = interByte;
    return s;
}

TEST(SerialPortCom, CarriesBytesBothWaysAndCountsWaitingBytes) {
    auto port = SerialPort::open("COM5", settings(true));
    auto board = SerialPort::open("COM6", settings());
    // The payload holds a NUL and 0xff, so its length 5 is given explicitly; built from a plain C
    // string, it would stop at the NUL.
    board.write(std::string("\x00\x04\xffok", 5));
    ASSERT_TRUE(port.waitReadable(2000ms));
    // The count may lag the first readable signal, so this polls up to 100 times at 10 ms, about a
    // second, until all 5 bytes are counted.
    for (int i = 0; i < 100 && port.bytesWaiting() < 5; ++i) port.waitReadable(10ms);
    EXPECT_EQ(port.bytesWaiting(), 5u);
    EXPECT_EQ(port.read(5), std::string("\x00\x04\xffok", 5));
    port.write("back");
    EXPECT_EQ(board.read(4), "back");
}

TEST(SerialPortCom, ARoundOfSilenceEndsAShortRead) {
    auto port = SerialPort::open("COM5", settings(false, 300ms));
    auto board = SerialPort::open("COM6", settings());
    board.write("abc");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(10), "abc");
    // With a 300 ms inter-byte time-out, a read for 10 bytes that receives only 3 ends after that
    // silence; 250 ms leaves room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(SerialPortCom, LineControlsAreAcceptedOnAPseudoTerminal) {
    SerialSettings lines = settings();
    lines.dtr = false;
    lines.rts = false;
    auto port = SerialPort::open("COM5", lines);
    port.setDtr(true);
    port.setRts(true);
    port.setRts(false);
    port.setLines(true, false);
    port.setLines(false, true);
    EXPECT_TRUE(port.isOpen());
}

TEST(SerialPortCom, APortInUseCannotBeOpenedAgainUntilClosed) {
    if (underWine()) GTEST_SKIP() << "Wine shares serial devices regardless of the share mode";
    auto port = SerialPort::open("COM5", settings(true));
    EXPECT_THROW(SerialPort::open("COM5", settings(true)), SerialOpenError);
    port.close();
    EXPECT_NO_THROW(SerialPort::open("COM5", settings(true)));
}

TEST(SerialPortCom, EveryFailureToOpenIsAnOpenErrorToRetry) {
    // Missing, and a device that opens but is no serial port (as a USB device still settling
    // answers): both are worth another attempt, neither a system error at once.
    for (const char* name : {"COM42", "NUL"}) {
        EXPECT_THROW(SerialPort::open(name, settings()), SerialOpenError) << name;
    }
}

TEST(SerialPortCom, AWaitThatAByteEndsTakesNoNap) {
    auto port = SerialPort::open("COM5", settings());
    auto board = SerialPort::open("COM6", settings());
    // The nap count is read before and after the wait; an unchanged count means the wait that the
    // byte ended took no nap.
    const auto napsBefore = platform::serialWaitNaps();
    std::thread writer([&] {
        Sleep(50);  // the wait has begun
        board.write("!");
    });
    // The 60 s limit is far beyond the writer's 50 ms sleep, so only the arriving byte should end
    // this wait.
    EXPECT_TRUE(port.waitReadable(60000ms));
    writer.join();
    EXPECT_EQ(port.bytesWaiting(), 1u);
    EXPECT_EQ(port.read(1), "!");
    EXPECT_EQ(platform::serialWaitNaps(), napsBefore);
}

TEST(SerialPortCom, AWriteTheFarEndNeverTakesEndsWithAnErrorAfterTheLimit) {
    auto port = SerialPort::open("COM5", settings(false, 100ms));  // nobody reads COM6
    // 4 << 20 bytes is 4 MiB; the test expects this to exceed what the pair buffers with nobody
    // reading COM6, so the write must end in a system_error carrying ETIMEDOUT.
    const std::string lots(4 << 20, 'x');
    try {
        port.write(lots);
        ADD_FAILURE() << "a write nobody reads ended";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
    }
}

}  // namespace
