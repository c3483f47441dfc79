#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "bridge/server/server.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

// One port whose name makes a getPort reply far larger than its message, so that only replies,
// not messages, take the shared budget beyond the sessions' own allowances.
const std::string kLongPortName(1024 * 1024, 'p');
// Beyond the sessions' own allowances, room for one such reply or one message of its size, not
// for two: while one reply waits unread, no other session's large message or reply fits.
constexpr std::size_t kBudget = 1536 * 1024;
// Sent by the hoarder without reading: far more replies than the system's buffers take.
constexpr int kUnreadReplies = 16;

std::string getPort(int device) {
    return R"({"cmd":"getPort","device":)" + std::to_string(device) + "}";
}

std::string getPortReply(int device) {
    return R"({"OS": "Linux", "device": )" + std::to_string(device) +
           R"(, "cmd": "getPort", "port": [")" + kLongPortName + R"("], "msg": "success"})";
}

// A message of about the same size whose reply is small.
const std::string kLargeMessage =
    R"({"cmd":"x","device":1,"pad":")" + std::string(1024 * 1024, '#') + R"("})";
const std::string kLargeMessageReply =
    R"({"OS": "Linux", "device": 1, "cmd": "x", "port": null, "msg": "err"})";

// How the session holding unread replies lets go of them.
struct LetGoCase {
    const char* name;
    bool reads;  // reads every reply; else its peer goes without reading
};

class ReplyBudgetTest : public testing::ServerTest,
                        public ::testing::WithParamInterface<LetGoCase> {
  protected:
    // Whether the server comes, within 5 s, to send no more replies for a while, having taken
    // the message whose reply it cannot get rid of.
    bool repliesBackedUp() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int sent = -1;
        int still = 0;
        while (still < 15 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            const std::string text = console.text();
            const int now = count(text, "Sent response: ");
            const bool sending =
                now < kUnreadReplies &&
                text.find("Received message: " + getPort(now)) != std::string::npos;
            still = now == sent && sending ? still + 1 : 0;
            sent = now;
        }
        return still >= 15;
    }

  private:
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

// Replies going out count against the shared budget until the peer takes them: a peer that
// sends and does not read keeps the room of the reply it has not taken, so another session's
// large message is not read and its large reply is not sent (both closed once they have waited
// their time). Once the peer reads its replies or goes, both are served.
TEST_P(ReplyBudgetTest, UnreadRepliesHoldTheBudgetUntilTakenOrTheirPeerGoes) {
    ServerOptions options;
    options.messageBudget = kBudget;
    options.session.roomWait = 200ms;
    startServer(linuxWithPorts({{kLongPortName, "/dev/null", "", "", {}, {}}}), options);

    auto hoarder = std::make_unique<WsClient>();
    ASSERT_TRUE(hoarder->connect(port).accepted);
    for (int device = 0; device < kUnreadReplies; ++device) {
        ASSERT_TRUE(hoarder->sendText(getPort(device)));
    }
    ASSERT_TRUE(repliesBackedUp()) << "the unread replies never backed up";

    {
        WsClient reader;
        ASSERT_TRUE(reader.connect(port).accepted);
        ASSERT_TRUE(reader.sendText(kLargeMessage));
        auto result = reader.read();
        EXPECT_FALSE(result.text.has_value()) << "a large message was read and answered";
        EXPECT_EQ(result.closeCode, 1013u);
    }
    {
        WsClient asker;
        ASSERT_TRUE(asker.connect(port).accepted);
        ASSERT_TRUE(asker.sendText(getPort(100)));
        auto result = asker.read();
        EXPECT_FALSE(result.text.has_value()) << "a large reply was sent";
        EXPECT_EQ(result.closeCode, 1013u);
    }

    if (GetParam().reads) {
        for (int device = 0; device < kUnreadReplies; ++device) {
            ASSERT_TRUE(hoarder->readText() == getPortReply(device)) << "reply " << device;
        }
    } else {
        hoarder.reset();
        EXPECT_TRUE(console.waitForLine("Connection closed"));
    }

    WsClient page;
    ASSERT_TRUE(page.connect(port).accepted);
    ASSERT_TRUE(page.sendText(kLargeMessage));
    EXPECT_EQ(page.readText(), kLargeMessageReply);
    ASSERT_TRUE(page.sendText(getPort(100)));
    EXPECT_TRUE(page.readText() == getPortReply(100));
}

// Test names show the case's name.
void PrintTo(const LetGoCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(LetGo, ReplyBudgetTest,
                         ::testing::Values(LetGoCase{"PeerReads", true},
                                           LetGoCase{"PeerGoes", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bridge
