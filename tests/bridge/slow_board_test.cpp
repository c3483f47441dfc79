// `run` on a board that answers every step correctly, each answer 9.5 s late: just in time for
// every wait of the board tool, which would hold the server thread for minutes on a program of a
// few KiB. The whole copy is bounded: the run ends with "err" when its time is up, and the next
// connection is served.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "bridge/commands/run.h"
#include "tests/bridge/run_messages.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/pyboard/slow_board.h"
#include "tools/pyboard/cli.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using testing::runMessage;
using testing::runReply;
using testing::WsClient;

class SlowBoardTest : public testing::InstalledServerTest {};

TEST_F(SlowBoardTest, ARunEndsWhenItsTimeIsUpAndTheNextConnectionIsServed) {
    slow::SlowSerialBoard board(9500ms);
    startServer(std::make_unique<HardWare>(
        "Linux", [] { return testing::samplePorts(); },
        [&board](const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
            pyboard::main_within(limit, arguments, board.pause(), board.clock());
        }));
    const std::string program(2048, '#');
    const auto limit = boardToolLimit(program.size());
    ASSERT_EQ(limit, 32s);

    WsClient client(30s);
    ASSERT_TRUE(client.connect(port).accepted);
    ASSERT_TRUE(client.sendText(runMessage(board.port(), program)));
    EXPECT_EQ(client.readText(), runReply(board.port(), "err"));
    // Ended by the limit, at the first look past it, in the middle of the copy.
    EXPECT_GE(board.now(), limit);
    EXPECT_LE(board.now(), limit + 10ms);
    EXPECT_TRUE(console.waitForLine(
        "the run took longer than its limit of 32 s: the board answers too slowly"));
    EXPECT_TRUE(console.waitForLine("serial closed"));
    EXPECT_NE(board.heard().find("f=open('main.py','wb')"), std::string::npos);
    EXPECT_EQ(board.heard().find("f.close()"), std::string::npos);

    WsClient other;
    ASSERT_TRUE(other.connect(port).accepted);
    ASSERT_TRUE(other.sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_NE(other.readText().find(R"("cmd": "getPort")"), std::string::npos);
}

}  // namespace
}  // namespace bridge
