#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/commands/port_path.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/support/eventually.h"

namespace bridge {
namespace {

using testing::WsClient;
using Strings = std::vector<std::string>;

const std::string kPort = "/dev/ttyFAKE";

std::string burnMessage(const std::string& baud) {
    return R"({"cmd": "burn", "device": "ESP32C3", "port": ")" + kPort + R"(", "baud": ")" + baud +
           R"("})";
}

std::string frame(const std::string& msg) {
    return R"({"OS": "Linux", "device": "ESP32C3", "cmd": "burn", "port": ")" + kPort +
           R"(", "msg": )" + msg + "}";
}

std::string usingLine(const std::string& baud) {
    return "Using command ./esptool --chip esp32c3 --port " + kPort + " --baud " + baud +
           " write_flash --erase-all 0x0000 device/ESP32C3/firmware/esp32c3.bin";
}

class BurnTest : public testing::InstalledServerTest {
  protected:
    void SetUp() override { startServer(linuxWithPorts({})); }

    // Sends a burn and collects every frame up to and including the reply; then leaves.
    Strings flash(const std::string& baud) {
        WsClient client;
        EXPECT_TRUE(client.connect(port).accepted);
        EXPECT_TRUE(client.sendText(burnMessage(baud)));
        Strings frames;
        for (;;) {
            auto result = client.read();
            if (!result.text) break;
            frames.push_back(*result.text);
            if (result.text->find(R"("msg": ")") != std::string::npos) break;
        }
        return frames;
    }
};

TEST_F(BurnTest, SendsProgressAsItComesAndSucceedsOnTheVerificationLine) {
    installPeer("esptool-standin", "esptool");
    EXPECT_EQ(flash("115200"), (Strings{frame("0"), frame("45"), frame("45"), frame("60"),
                                        frame("80"), frame("100"), frame(R"("success")")}));
    EXPECT_EQ(fileText("esptool-args.txt"),
              "--chip\nesp32c3\n--port\n" + kPort +
                  "\n--baud\n115200\nwrite_flash\n--erase-all\n0x0000\n"
                  "device/ESP32C3/firmware/esp32c3.bin\n");
    ASSERT_TRUE(console.waitForLine("Connection closed"));
    // Lines of the tool are printed as read, line feed included, so an empty line follows.
    EXPECT_EQ(console.lines(),
              (Strings{"Received message: " + burnMessage("115200"), "burn", usingLine("115200"),
                       "Progress: 0%", "Progress: 45%", "Progress: 45%", "Progress: 60%",
                       "Progress: 80%", " flash write error retried", "", "Progress: 100%",
                       "Hash of data verified.", "", "late error after verification", "",
                       "Sent response: " + frame(R"("success")"), "Connection closed"}));
}

struct OutcomeCase {
    const char* name;
    const char* install;  // "tool", "none" or "unrunnable"
    std::string baud;
    Strings frames;             // progress frames' msg values, then the reply's
    Strings consoleAfterUsing;  // the console lines between "Using command" and the reply
};

// Test names show the case's name, not its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class BurnOutcomeTest : public BurnTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(BurnOutcomeTest, AnswersWithTheState) {
    const auto& c = GetParam();
    if (std::string(c.install) != "none") {
        installPeer("esptool-standin", "esptool", std::string(c.install) == "tool");
    }
    Strings expected;
    for (const auto& msg : c.frames) expected.push_back(frame(msg));
    EXPECT_EQ(flash(c.baud), expected);
    const std::string sent = "Sent response: " + expected.back();
    ASSERT_TRUE(console.waitForLine("Connection closed"));
    Strings lines = console.lines();
    Strings want = {"Received message: " + burnMessage(c.baud), "burn"};
    if (std::string(c.install) != "none") want.push_back(usingLine(c.baud));
    want.insert(want.end(), c.consoleAfterUsing.begin(), c.consoleAfterUsing.end());
    want.push_back(sent);
    want.push_back("Connection closed");
    EXPECT_EQ(lines, want);
}

INSTANTIATE_TEST_SUITE_P(
    States, BurnOutcomeTest,
    ::testing::Values(
        OutcomeCase{"ToolMissing", "none", "115200", {R"("esptool_path err")"}, {}},
        OutcomeCase{"ToolCannotStart",
                    "unrunnable",
                    "115200",
                    {R"("err")"},
                    {"cannot start ./esptool: Permission denied"}},
        OutcomeCase{"BaudRefused",
                    "tool",
                    "1",
                    {R"("err")"},
                    {"esptool: error: argument --baud/-b: invalid arg_auto_int value: '1'", ""}},
        OutcomeCase{
            "EndsEarly",
            "tool",
            "2",
            {"0", "12", R"("err")"},
            {"Progress: 0%", "Progress: 12%",
             "A fatal error occurred: Packet content transfer stopped (received 8 bytes)", ""}},
        OutcomeCase{"LastLineWithoutLineFeed",
                    "tool",
                    "4",
                    {"7", R"("success")"},
                    {"Progress: 7%", "Hash of data verified."}},
        OutcomeCase{"DotsMatchCarriageReturns",
                    "tool",
                    "5",
                    {"5", R"("success")"},
                    {"Progress: 5%", "Hash of data verified\r", ""}},
        OutcomeCase{"OddPercentages",
                    "tool",
                    "6",
                    {"45", "0", "1.2345678901234569e+23", R"("success")"},
                    {"Progress: 45%", "Progress: 0%", "Progress: 123456789012345678901234%",
                     "Hash of data verified.", ""}}),
    [](const auto& info) { return info.param.name; });

// A NUL would cut the argument short and flash with another baud rate or on another port.
// The report shows the whole argument, the NUL escaped.
TEST_F(BurnTest, RefusesArgumentsHoldingANul) {
    installPeer("esptool-standin", "esptool");
    EXPECT_EQ(flash(R"(115200\u0000x)"), (Strings{frame(R"("err")")}));
    EXPECT_FALSE(fileExists("esptool-args.txt"));
    EXPECT_TRUE(console.waitForLine(R"(embedded null byte in "115200\u0000x")"));
}

struct BarePortCase {
    const char* name;
    std::string port;
    bool inInstallFolder;  // a file of that name lies in the install folder
    bool inDeviceFolder;
    bool toDevicePath;  // the tool gets the device folder's file
};

// Test names show the case's name, not its bytes.
void PrintTo(const BarePortCase& c, std::ostream* os) {
    *os << c.name;
}

// Linux lists ports without their folder; a page that sends such a name back flashes the device.
class BarePortTest : public testing::InstalledServerTest,
                     public ::testing::WithParamInterface<BarePortCase> {
  protected:
    void SetUp() override {
        startServer(std::make_unique<HardWare>(
            "Linux", [] { return std::vector<platform::PortRecord>{}; }, testing::noBoardTool,
            devices.path()));
    }

    testing::TempFolder devices;  // stands in for /dev
};

TEST_P(BarePortTest, GivesTheToolTheDevicePathAndEchoesThePortAsSent) {
    const auto& c = GetParam();
    installPeer("esptool-standin", "esptool");
    std::filesystem::create_directories(devices.path() / "serial");
    if (c.inDeviceFolder) std::ofstream(devices.path() / c.port).close();
    if (c.inInstallFolder) std::ofstream(folder.path() / c.port).close();
    const std::string toolPort = c.toDevicePath ? (devices.path() / c.port).string() : c.port;

    const std::string message =
        R"({"cmd":"burn","device":"d","port":")" + c.port + R"(","baud":"4"})";
    const std::string echo =
        R"({"OS": "Linux", "device": "d", "cmd": "burn", "port": ")" + c.port + R"(", "msg": )";
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    ASSERT_TRUE(client.sendText(message));
    EXPECT_EQ(client.readText(), echo + "7}");
    EXPECT_EQ(client.readText(), echo + R"("success"})");
    EXPECT_EQ(fileText("esptool-args.txt"), "--chip\nesp32c3\n--port\n" + toolPort +
                                                "\n--baud\n4\nwrite_flash\n--erase-all\n0x0000\n"
                                                "device/ESP32C3/firmware/esp32c3.bin\n");
    EXPECT_TRUE(console.waitForLine("Using command ./esptool --chip esp32c3 --port " + toolPort +
                                    " --baud 4 write_flash --erase-all 0x0000 "
                                    "device/ESP32C3/firmware/esp32c3.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Ports, BarePortTest,
    ::testing::Values(BarePortCase{"OnlyADevice", "ttyUSB0", false, true, true},
                      BarePortCase{"AlsoALocalFile", "ttyUSB0", true, true, false},
                      BarePortCase{"NoSuchDevice", "ttyUSB9", false, false, false},
                      BarePortCase{"WithAFolder", "serial/ttyUSB0", false, true, false}),
    [](const auto& info) { return info.param.name; });

// Only Linux lists bare names; elsewhere a port is always passed on as sent.
TEST(PortPathTest, LeavesOtherSystemsAndEmptyNamesAlone) {
    testing::TempFolder devices;
    std::ofstream(devices.path() / "COM3").close();
    EXPECT_EQ(portPath("Windows", "COM3", devices.path()), "COM3");
    EXPECT_EQ(portPath("Darwin", "COM3", devices.path()), "COM3");
    EXPECT_EQ(portPath("Linux", "COM3", devices.path()), (devices.path() / "COM3").string());
    EXPECT_EQ(portPath("Linux", "", devices.path()), "");
}

// A tool path the system cannot resolve (a link to itself) is a missing tool, not a lost reply.
TEST_F(BurnTest, ToolPathThatCannotBeResolvedCountsAsMissing) {
    std::filesystem::create_symlink("esptool", folder.path() / "esptool");
    EXPECT_EQ(flash("115200"), (Strings{frame(R"("esptool_path err")")}));
}

// The page goes away while the tool still has much to say: reading stops at the first progress
// frame that cannot be sent, yet the tool is drained to its end and reaped.
TEST_F(BurnTest, PageGoingAwayLeavesTheToolToFinish) {
    installPeer("esptool-standin", "esptool");
    {
        WsClient client;
        ASSERT_TRUE(client.connect(port).accepted);
        ASSERT_TRUE(client.sendText(burnMessage("3")));
        EXPECT_EQ(client.readText(), frame("0"));
    }  // the connection is dropped without a close handshake
    { std::ofstream go(folder.path() / "go"); }
    EXPECT_TRUE(console.waitForLine("Connection closed"));
    EXPECT_TRUE(support::eventually([&] { return fileExists("finished"); }));
    EXPECT_TRUE(support::eventually([] { return testing::zombieChildren() == 0; }));
    // The server goes on serving.
    WsClient next;
    ASSERT_TRUE(next.connect(port).accepted);
    ASSERT_TRUE(next.sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_FALSE(next.readText().empty());
}

}  // namespace
}  // namespace bridge
