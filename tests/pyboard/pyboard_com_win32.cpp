// Run by with-com-ports: COM5 and COM6 are the two ends of one pseudo-terminal pair; the test
// plays the board on COM6.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/serial_port.h"
#include "tests/pyboard/recording_pause.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"

namespace {

using pyboard::Pyboard;
using pyboard::PyboardError;

platform::SerialPort boardEnd() {
    platform::SerialSettings settings;
    settings.baudRate = 115200;
    return platform::SerialPort::open("COM6", settings);
}

TEST(PyboardCom, OpensAComPortAndCarriesTheRawReplExchange) {
    auto board = boardEnd();
    Pyboard pyb("COM5");
    // The board's answer to an execution in the plain raw REPL, ready before it is asked.
    pyb.use_raw_paste = false;
    board.write(">OKhi\x04\x04");
    testing::internal::CaptureStdout();
    auto [out, err] = pyb.exec_raw("print('hi')");
    EXPECT_EQ(out, "hi");
    EXPECT_EQ(err, "");
    EXPECT_EQ(board.read(12), "print('hi')\x04");
    pyb.close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "serial closed\n");
}

TEST(PyboardCom, WaitsForAMissingPortAndThenGivesUp) {
    RecordingPause pause;
    pyboard::PyboardOptions options;
    options.wait = 2;
    options.pause = pause.pause();
    testing::internal::CaptureStdout();
    try {
        Pyboard pyb("COM42", options);
        FAIL() << "opened a missing port";
    } catch (const PyboardError& e) {
        EXPECT_STREQ(e.what(), "failed to access COM42");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Waiting 2 seconds for pyboard ...\n");
    EXPECT_EQ(pause.calls.size(), 3u);
}

TEST(PyboardCom, ProcessConnectionsAreRefused) {
    for (const char* device : {"exec:cmd", "execpty:cmd"}) {
        try {
            Pyboard pyb(device);
            ADD_FAILURE() << "opened " << device;
        } catch (const PyboardError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr("not supported on Windows")) << device;
        }
    }
}

}  // namespace
