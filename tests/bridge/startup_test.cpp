#include <gtest/gtest.h>

#include <thread>

#include "bridge/identity.h"
#include "bridge/server.h"
#include "tests/bridge/program_runner.h"
#include "tests/bridge/ws_client.h"

namespace bridge {
namespace {

using testing::RunningProgram;
using testing::TempFolder;
using testing::WsClient;

TEST(SystemLabelTest, NamesTheSystemOnTheFirstLine) {
    EXPECT_EQ(systemLabel("Windows"), "Windows");
    EXPECT_EQ(systemLabel("Darwin"), "macOS");
    EXPECT_EQ(systemLabel("Linux"), "Linux");
    EXPECT_EQ(systemLabel("FreeBSD"), "Unsupported operating system");
}

// Retries while the server thread comes up, then asks for the ports.
std::string askForPorts() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        WsClient client;
        if (client.connect(kServerPort, "/", "localhost:9090").accepted) {
            if (!client.sendText(R"({"cmd":"getPort","device":"probe"})")) return "";
            return client.readText();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

struct LayoutCase {
    const char* name;
    const char* programFolder;  // relative to a fresh temporary folder
    const char* installFolder;
    std::vector<std::string> env;
    std::vector<std::string> extraLines;  // after the three start-up lines
};

// One program at a time holds the fixed port, so each case runs its program to the end.
TEST(StartUpTest, PrintsFoldersEntersTheInstallFolderAndServes) {
    if (!testing::portIsFree(kServerPort)) GTEST_SKIP() << "port 9090 is taken by another program";
    const LayoutCase cases[] = {
        {"Plain", "app", "app", {"QT_QPA_PLATFORM=offscreen"}, {}},
        {"Internal",
         "app/_internal",
         "app",
         {"-QT_QPA_PLATFORM", "-DISPLAY", "-WAYLAND_DISPLAY"},
         {"No display found: starting on Qt's offscreen platform"}},
        {"InternalOtherCase", "app/_Internal", "app/_Internal", {"QT_QPA_PLATFORM=offscreen"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto elsewhere = temp.path() / "elsewhere";
        std::filesystem::create_directories(elsewhere);
        RunningProgram program(temp.path() / c.programFolder, elsewhere, c.env);
        EXPECT_EQ(program.readLine(), "Linux");
        EXPECT_EQ(program.readLine(), elsewhere.string());
        EXPECT_EQ(program.readLine(), (temp.path() / c.installFolder).string());
        for (const auto& line : c.extraLines) EXPECT_EQ(program.readLine(), line);
        EXPECT_EQ(
            askForPorts().rfind(R"({"OS": "Linux", "device": "probe", "cmd": "getPort", )", 0), 0u);
    }
}

}  // namespace
}  // namespace bridge
