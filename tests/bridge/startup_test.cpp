#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "bridge/commands/burn.h"
#include "bridge/identity.h"
#include "bridge/server/server.h"
#include "tests/bridge/program_runner.h"
#include "tests/bridge/ws_client.h"
#include "tests/support/eventually.h"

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

// Connects while the server thread comes up; null when it never does.
std::unique_ptr<WsClient> connectToProgram() {
    std::unique_ptr<WsClient> client;
    const bool connected = support::eventually(
        [&] {
            client = std::make_unique<WsClient>();
            return client->connect(kServerPort, "/", "localhost:9090").accepted;
        },
        std::chrono::seconds(2));
    return connected ? std::move(client) : nullptr;
}

// The names in a file of NAME=value lines.
std::set<std::string> environmentOf(const std::filesystem::path& file) {
    std::set<std::string> names;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('=')));
    return names;
}

void writeScript(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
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
        // The flashing tool is found in, and tempcode written to, the install folder.
        const auto install = temp.path() / c.installFolder;
        std::filesystem::copy_file(std::filesystem::path(QORVEX_TEST_PEERS) / "esptool-standin",
                                   install / "esptool");
        auto connected = connectToProgram();
        ASSERT_TRUE(connected);
        WsClient& client = *connected;
        ASSERT_TRUE(client.sendText(R"({"cmd":"getPort","device":"probe"})"));
        EXPECT_EQ(
            client.readText().rfind(R"({"OS": "Linux", "device": "probe", "cmd": "getPort", )", 0),
            0u);
        ASSERT_TRUE(client.sendText(R"({"cmd":"burn","device":1,"port":"p","baud":"4"})"));
        EXPECT_EQ(client.readText(),
                  R"({"OS": "Linux", "device": 1, "cmd": "burn", "port": "p", "msg": 7})");
        EXPECT_EQ(client.readText(),
                  R"({"OS": "Linux", "device": 1, "cmd": "burn", "port": "p", "msg": "success"})");
        ASSERT_TRUE(
            client.sendText(R"({"cmd":"run","device":1,"port":"exec:true","file":"x = 1\n"})"));
        EXPECT_EQ(
            client.readText(),
            R"({"OS": "Linux", "device": 1, "cmd": "run", "port": "exec:true", "msg": "err"})");
        EXPECT_TRUE(std::filesystem::exists(install / "esptool-args.txt"));
        EXPECT_TRUE(std::filesystem::exists(install / "tempcode" / "main.py"));
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

        // A child of the server thread gets the environment the program was given: nothing
        // wrote it while that thread was reading it.
        std::filesystem::remove(install / "esptool");
        writeScript(install / "esptool", "#!/bin/sh\nenv >environment.txt\n");
        ASSERT_TRUE(client.sendText(R"({"cmd":"burn","device":1,"port":"p","baud":"4"})"));
        client.readText();
        const bool given =
            std::find(c.env.begin(), c.env.end(), "QT_QPA_PLATFORM=offscreen") != c.env.end();
        const auto names = environmentOf(install / "environment.txt");
        EXPECT_TRUE(names.count("PATH"));
        EXPECT_EQ(names.count("QT_QPA_PLATFORM"), given);
    }
}

// A termination request while a flash runs: the program says so, lets the tool finish, then
// ends as the request asked; a second request ends it at once.
TEST(StartUpTest, ATerminationRequestDuringAFlashWaitsForTheTool) {
    if (!testing::portIsFree(kServerPort)) GTEST_SKIP() << "port 9090 is taken by another program";
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "twice" : "once");
        TempFolder temp;
        const auto install = temp.path() / "app";
        RunningProgram program(install, install, {"QT_QPA_PLATFORM=offscreen"});
        std::filesystem::copy_file(std::filesystem::path(QORVEX_TEST_PEERS) / "esptool-standin",
                                   install / "esptool");
        auto connected = connectToProgram();
        ASSERT_TRUE(connected);
        ASSERT_TRUE(connected->sendText(R"({"cmd":"burn","device":1,"port":"p","baud":"3"})"));
        EXPECT_EQ(connected->readText(),
                  R"({"OS": "Linux", "device": 1, "cmd": "burn", "port": "p", "msg": 0})");

        ::kill(static_cast<pid_t>(program.pid()), SIGTERM);
        std::optional<std::string> line;
        while ((line = program.readLine()) && *line != kFlashEndNotice) {
        }
        EXPECT_EQ(line, kFlashEndNotice);
        EXPECT_FALSE(program.exitStatus());
        if (twice) {
            ::kill(static_cast<pid_t>(program.pid()), SIGTERM);
            EXPECT_TRUE(support::eventually([&] { return program.exitStatus().has_value(); }));
            EXPECT_FALSE(std::filesystem::exists(install / "finished"));
            // With the program gone, nothing of it is left running.
            EXPECT_TRUE(support::eventually([&] { return testing::processesIn(install).empty(); }));
        }
        // The tool goes on to write far more than a pipe holds.
        { std::ofstream go(install / "go"); }
        EXPECT_TRUE(support::eventually([&] { return program.exitStatus().has_value(); }));
        EXPECT_EQ(program.exitStatus(), 128 + SIGTERM);
        if (!twice) {
            EXPECT_TRUE(std::filesystem::exists(install / "finished"));
        }
        EXPECT_TRUE(support::eventually([&] { return testing::processesIn(install).empty(); }));
    }
}

}  // namespace
}  // namespace bridge
