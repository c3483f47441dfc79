// `run` on a board that never stops talking: the real board tool in-process on the server
// thread, a blank flash's boot loop on a pty line. The run ends with "err", and a connection
// that arrived meanwhile is served once it has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "tests/bridge/run_messages.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/pyboard/talking_board.h"
#include "tools/pyboard/cli.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using testing::runMessage;
using testing::runReply;
using testing::WsClient;

class TalkingBoardTest : public testing::InstalledServerTest {};

TEST_F(TalkingBoardTest, ARunOnABootLoopEndsAndTheNextConnectionIsServed) {
    talking::TalkingSerialBoard board(talking::bootLoop, 10ms);
    startServer(std::make_unique<HardWare>(
        "Linux", [] { return testing::samplePorts(); },
        [](const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
            pyboard::main_within(limit, arguments, talking::fastPause(), talking::fastClock());
        }));
    installPeer("putty-standin", "PUTTY");

    WsClient client(30s);
    ASSERT_TRUE(client.connect(port).accepted);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.sendText(runMessage(board.port(), "print(1)\n")));
    ASSERT_TRUE(console.waitForLine("Using command --no-soft-reset --device " + board.port() +
                                    " -f cp tempcode/main.py :"));
    // Arrives while the board tool holds the server thread.
    auto other = std::async(std::launch::async, [this] {
        auto next = std::make_unique<WsClient>(30s);
        next->connect(port);
        return next;
    });

    EXPECT_EQ(client.readText(), runReply(board.port(), "err"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(console.waitForLine(talking::romAdvice.substr(0, talking::romAdvice.size() - 1)));
    EXPECT_TRUE(console.waitForLine("could not enter raw repl"));
    EXPECT_FALSE(fileExists("putty-args.txt"));

    ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
    auto next = other.get();
    ASSERT_TRUE(next->sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_NE(next->readText().find(R"("cmd": "getPort")"), std::string::npos);
}

}  // namespace
}  // namespace bridge
