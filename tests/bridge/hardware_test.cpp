/*
 * Checks how `HardWare::find_Port` turns a port listing into entries, a state and console lines.
 * Each case builds a link from a system name and a lister that returns fixed records, captures
 * standard output, and compares all three. The cases show the pattern: Linux lists device names,
 * Windows lists descriptions with duplicates kept, and another system lists nothing but still
 * succeeds. An empty listing gives "err" and a single console line. A separate test counts lister
 * calls to show that each call lists the ports again and that a thrown failure is reported without
 * being kept.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>

#include "bridge/commands/hardware.h"
#include "tests/bridge/console_capture.h"
#include "tests/bridge/server_fixture.h"

namespace bridge {
namespace {

using platform::PortRecord;
using testing::ConsoleCapture;
using Strings = std::vector<std::string>;

// `entries`, `state` and `console` are the expected pair from `find_Port` and the expected whole
// lines of output, in order.
struct ListingCase {
    const char* name;
    std::string system;
    std::vector<PortRecord> ports;
    Strings entries;
    std::string state;
    Strings console;
};

// Test names show the case's name, not its bytes.
void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

class FindPortTest : public ::testing::TestWithParam<ListingCase> {};

// The expected output is a VID line and a PID line for each port, in listing order, then one
// closing line. A port without ids prints "None" for both.
TEST_P(FindPortTest, ListsEveryPortAfterAllIds) {
    const auto& c = GetParam();
    HardWare link(
        c.system, [&] { return c.ports; }, testing::noBoardTool);
    // Started after the link is built, so only output from `find_Port` is compared.
    ConsoleCapture console;
    auto [entries, state] = link.find_Port(Json(nullptr));
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(console.lines(), c.console);
}

// Its description and ids match those of the first sample port, as the WindowsTwins expectations
// show. That makes two identical entries in that case, and both are kept.
const PortRecord kTwin{"ttyUSB1", "/dev/ttyUSB1", "USB-SERIAL CH340 (COM3)", "", 6790, 29987};

INSTANTIATE_TEST_SUITE_P(
    Systems, FindPortTest,
    ::testing::Values(ListingCase{"Linux",
                                  "Linux",
                                  testing::samplePorts(),
                                  {"ttyUSB0", "ttyACM0", "ttyS0"},
                                  "success",
                                  {"VID: 6790", "PID: 29987", "VID: 12346", "PID: 4097",
                                   "VID: None", "PID: None", "找到的设备："}},
                      ListingCase{"WindowsTwins",
                                  "Windows",
                                  {testing::samplePorts()[0], kTwin, testing::samplePorts()[1]},
                                  {"USB-SERIAL CH340 (COM3)", "USB-SERIAL CH340 (COM3)",
                                   "USB 串行设备 (COM4)"},
                                  "success",
                                  {"VID: 6790", "PID: 29987", "VID: 6790", "PID: 29987",
                                   "VID: 12346", "PID: 4097", "找到的设备："}},
                      ListingCase{"OtherSystem",
                                  "Darwin",
                                  {kTwin},
                                  {},
                                  "success",
                                  {"VID: 6790", "PID: 29987", "找到的设备："}},
                      ListingCase{"NoPorts", "Linux", {}, {}, "err", {"没有找到设备。"}}),
    [](const auto& info) { return info.param.name; });

// The second call throws: that call yields no entries and "err", while the calls before and after
// it succeed. Three calls in total shows the listing is not cached. The exception's text is
// printed as a line of its own.
TEST(FindPortTest, EnumeratesAfreshEachTimeAndReportsFailures) {
    int calls = 0;
    HardWare link(
        "Linux",
        [&]() -> std::vector<PortRecord> {
            if (++calls == 2) throw std::runtime_error("serial port enumeration failed: gone");
            return {kTwin};
        },
        testing::noBoardTool);
    ConsoleCapture console;
    EXPECT_EQ(link.find_Port(Json(1)).second, "success");
    auto [entries, state] = link.find_Port(Json(1));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(state, "err");
    EXPECT_EQ(link.find_Port(Json(1)).first, Strings{"ttyUSB1"});
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(console.waitForLine("serial port enumeration failed: gone"));
}

}  // namespace
}  // namespace bridge
