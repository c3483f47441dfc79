#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/server/asio.h"
#include "bridge/server/server.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/support/eventually.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

const std::string kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr const char* kGetPort = R"({"cmd":"getPort","device":1})";

// Port listing that can hold the server thread: while it is held, what clients do reaches the
// server only as readiness it finds all at once when it goes on.
class Gate {
  public:
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until the server thread is held inside the listing.
    bool waitUntilHeld() {
        return support::eventually([&] {
            std::lock_guard lock(mutex_);
            return inside_;
        });
    }
    std::unique_ptr<HardWare> link() {
        return std::make_unique<HardWare>(
            "Linux",
            [this] {
                std::unique_lock lock(mutex_);
                inside_ = true;
                changed_.wait_for(lock, 10s, [&] { return !held_; });
                inside_ = false;
                return std::vector<platform::PortRecord>{};
            },
            testing::noBoardTool);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool inside_ = false;
};

// The head of the server's answer on `socket` up to its empty line, or what came before it ended.
std::string answerHead(tcp::socket& socket) {
    socket.non_blocking(true);
    std::string answer;
    support::eventually([&] {
        std::array<char, 256> bytes;
        error_code ec;
        answer.append(bytes.data(), socket.read_some(net::buffer(bytes), ec));
        return answer.find("\r\n\r\n") != std::string::npos ||
               (ec && ec != net::error::would_block);
    });
    return answer;
}

class ConnectionCapTest : public testing::ServerTest {
  protected:
    tcp::endpoint server() const { return tcp::endpoint(net::ip::make_address("127.0.0.1"), port); }
    net::io_context context;
};

// Silent connections fill the cap and their peers close them while the server is busy, then a
// page connects: the server finds the closes and the page together, and the page is served.
TEST_F(ConnectionCapTest, SilentConnectionsWhosePeersHaveClosedMakeWay) {
    Gate gate;
    startServer(gate.link(), ServerOptions{});
    std::vector<tcp::socket> silent;
    for (std::size_t i = 0; i + 1 < kMaxConnections; ++i)
        silent.emplace_back(context).connect(server());
    // Accepted after the silent ones, so once it is answered they have all been taken.
    WsClient holder;
    ASSERT_TRUE(holder.connect(port).accepted);
    gate.hold();
    ASSERT_TRUE(holder.sendText(kGetPort));
    ASSERT_TRUE(gate.waitUntilHeld());
    silent.clear();
    tcp::socket page(context);
    page.connect(server());
    net::write(page, net::buffer(kUpgradeRequest));
    gate.release();

    const std::string answer = answerHead(page);
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    // Nobody else made way for it.
    EXPECT_FALSE(holder.readText().empty());
    ASSERT_TRUE(holder.sendText(kGetPort));
    EXPECT_FALSE(holder.readText().empty());
}

// Idle page tabs fill every place: a page connecting takes the place of the tab quiet the
// longest, which is told why (1013), and every other tab is still served.
TEST_F(ConnectionCapTest, AtTheCapTheSessionQuietTheLongestMakesWay) {
    ServerOptions options;
    options.maxConnections = 4;
    startServer(linuxWithPorts({}), options);
    std::vector<std::unique_ptr<WsClient>> tabs;
    for (std::size_t i = 0; i < options.maxConnections; ++i) {
        tabs.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(tabs.back()->connect(port).accepted) << i;
    }
    // The oldest tab is in use, so the second is the quietest.
    ASSERT_TRUE(tabs[0]->sendText(kGetPort));
    EXPECT_FALSE(tabs[0]->readText().empty());

    WsClient page;
    ASSERT_TRUE(page.connect(port).accepted);
    ASSERT_TRUE(page.sendText(kGetPort));
    EXPECT_FALSE(page.readText().empty());
    const auto gone = tabs[1]->read();
    EXPECT_TRUE(gone.closed);
    EXPECT_EQ(gone.closeCode, 1013u);
    EXPECT_TRUE(errors.waitForText("Connection ended: made way for a new connection"));
    for (std::size_t i : {0, 2, 3}) {
        ASSERT_TRUE(tabs[i]->sendText(kGetPort)) << i;
        EXPECT_FALSE(tabs[i]->readText().empty()) << i;
    }
}

// Sessions not idle are never dropped for a newcomer: while every place holds a session being
// closed, whose peer does not answer the close, the newcomer is closed at once; once one of
// them goes, a newcomer is served.
TEST_F(ConnectionCapTest, BeyondTheCapOfSessionsAtWorkTheNewcomerIsRefused) {
    ServerOptions options;
    options.maxConnections = 2;
    startServer(linuxWithPorts({}), options);
    std::vector<std::unique_ptr<WsClient>> closing;
    for (std::size_t i = 0; i < options.maxConnections; ++i) {
        closing.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(closing.back()->connect(port).accepted) << i;
        // The server closes it with 1003 and waits for a close frame that never comes.
        ASSERT_TRUE(closing.back()->sendBinary("x"));
    }
    ASSERT_TRUE(support::eventually([&] {
        const std::string text = errors.text();
        return text.find("binary message") != text.rfind("binary message");
    }));
    EXPECT_FALSE(WsClient().connect(port).accepted);
    EXPECT_TRUE(errors.waitForText("Refused connection: 2 connections are open"));
    closing.pop_back();
    std::unique_ptr<WsClient> newcomer;
    ASSERT_TRUE(support::eventually([&] {
        newcomer = std::make_unique<WsClient>();
        return newcomer->connect(port).accepted;
    }));
    ASSERT_TRUE(newcomer->sendText(kGetPort));
    EXPECT_FALSE(newcomer->readText().empty());
}

}  // namespace
}  // namespace bridge
