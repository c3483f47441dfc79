// `run` end to end: the real board tool in-process, the real MicroPython peer behind a
// pseudo-terminal, and the stand-in terminal program.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "bridge/commands/hardware.h"
#include "bridge/server/json_text.h"
#include "tests/bridge/run_messages.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/pyboard/micropython_peer.h"
#include "tests/support/eventually.h"

namespace bridge {
namespace {

using testing::runMessage;
using testing::runReply;
using testing::WsClient;

// Starts the server with a HardWare that reports Linux, lists no ports and uses the real board
// tool.
class RunOnBoardTest : public testing::InstalledServerTest {
  protected:
    void SetUp() override {
        startServer(std::make_unique<HardWare>(
            "Linux", [] { return std::vector<platform::PortRecord>{}; }, runBoardTool));
    }
};

// The program holds UTF-8 text and a CRLF, and must reach both tempcode/main.py and the board byte
// for byte.
TEST_F(RunOnBoardTest, CopiesTheProgramOntoTheBoardAndOpensTheTerminal) {
    support::TempFolder root;
    peer::SerialBoard board(root.path());
    const std::string& device = board.port();
    installPeer("putty-standin", "PUTTY");
    WsClient client(std::chrono::seconds(8));
    ASSERT_TRUE(client.connect(port).accepted);

    const std::string program = "# 你好\nprint('板子 ok')\r\nx = [1, 2]\n";
    ASSERT_TRUE(client.sendText(runMessage(device, program)));
    EXPECT_EQ(client.readText(), runReply(device, "success"));
    EXPECT_EQ(fileText("tempcode/main.py"), program);
    EXPECT_EQ(testing::fileContent(root.path() / "main.py"), program);
    ASSERT_TRUE(support::eventually([&] { return fileExists("putty-args.txt"); }));
    EXPECT_EQ(fileText("putty-args.txt"), "./PUTTY\n-serial\n" + device + "\n-sercfg\n115200\n");
    // These lines come from the board tool's output and mark the copy, the reset and the port
    // being closed.
    EXPECT_TRUE(console.waitForLine("cp tempcode/main.py :"));
    EXPECT_TRUE(console.waitForLine("perform a reset"));
    EXPECT_TRUE(console.waitForLine("serial closed"));

    // Without the terminal program the board still gets the program.
    std::filesystem::remove(folder.path() / "PUTTY");
    ASSERT_TRUE(client.sendText(runMessage(device, "")));
    EXPECT_EQ(client.readText(), runReply(device, "putty_path err"));
    EXPECT_EQ(testing::fileContent(root.path() / "main.py"), "");
}

// The page closes before the reply is sent, and the upload and terminal start must still finish.
TEST_F(RunOnBoardTest, PageLeavingDuringTheUploadStillCompletesIt) {
    support::TempFolder root;
    peer::SerialBoard board(root.path());
    installPeer("putty-standin", "PUTTY");
    {
        WsClient client;
        ASSERT_TRUE(client.connect(port).accepted);
        ASSERT_TRUE(client.sendText(runMessage(board.port(), "y = 2\n")));
    }  // gone before the reply
    // Eight seconds leaves room for the real board tool to finish before the session ends.
    EXPECT_TRUE(console.waitForLine("Connection closed", std::chrono::seconds(8)));
    EXPECT_EQ(testing::fileContent(root.path() / "main.py"), "y = 2\n");
    EXPECT_TRUE(support::eventually([&] { return fileExists("putty-args.txt"); }));
}

}  // namespace
}  // namespace bridge
