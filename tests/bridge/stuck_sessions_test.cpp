#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/server/asio.h"
#include "bridge/server/server.h"
#include "tests/bridge/run_messages.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/support/eventually.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

// Local programs that each open a session, start one text frame of 16,000,000 bytes, send its
// payload until the server stops reading, and then exit without a word.
class Abusers {
  public:
    Abusers(unsigned short port, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto& client = clients_.emplace_back(std::make_unique<Client>(context_));
            beast::get_lowest_layer(*client).connect(
                tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
            client->handshake("127.0.0.1:" + std::to_string(port), "/");
            // A masked text frame with a zero key: the payload goes as it is.
            std::array<unsigned char, 14> head{0x81, 0x80 | 127};
            for (int b = 0; b < 8; ++b)
                head[2 + b] = static_cast<unsigned char>(kFrameBytes >> (56 - 8 * b));
            net::write(socket(*client), net::buffer(head));
            socket(*client).non_blocking(true);
        }
    }

    // Sends until no client got a byte through for a while, each at most `most` bytes of its
    // frame; no frame is finished. The while is long enough that a server thread left
    // unscheduled on a loaded machine is not taken for sessions that have run out of room.
    void sendUntilStalled(std::uint64_t most = kFrameBytes - 1) {
        const std::string payload(256 * 1024, 'x');
        std::vector<std::uint64_t> sent(clients_.size());
        auto lastProgress = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - lastProgress < 500ms) {
            bool progress = false;
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                const auto left = std::min<std::uint64_t>(payload.size(), most - sent[i]);
                error_code ec;
                const auto n = socket(*clients_[i]).write_some(net::buffer(payload, left), ec);
                sent[i] += n;
                if (n > 0) progress = true;
            }
            if (progress) {
                lastProgress = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    // What their programs' ends do: the sockets close with their frames unfinished.
    void exit() { clients_.clear(); }

  private:
    static constexpr std::uint64_t kFrameBytes = 16'000'000;
    using Client = websocket::stream<beast::tcp_stream>;
    static tcp::socket& socket(Client& client) { return beast::get_lowest_layer(client).socket(); }

    net::io_context context_;
    std::vector<std::unique_ptr<Client>> clients_;
};

class StuckSessionTest : public testing::InstalledServerTest {};

// Abusers fill the budget and go, leaving bytes unread in the server's socket before their
// ends; their sessions see them go at once, long before any has waited its time for room
// (30 s), and the page's run is answered. (An end stuck behind bytes the peer could not even
// send yet no system shows: it has not been sent.)
TEST_F(StuckSessionTest, AbusersThatLeaveAreNoticedAtOnce) {
    ServerOptions options;
    options.messageBudget = 8 * 1024 * 1024;
    startServer(linuxWithPorts({}), options);
    {
        Abusers abusers(port, 4);
        abusers.sendUntilStalled(2560 * 1024);
        abusers.exit();
    }
    WsClient page(3s);
    ASSERT_TRUE(page.connect(port).accepted);
    ASSERT_TRUE(page.sendText(testing::runMessage("exec:true", std::string(200 * 1024, '#'))));
    EXPECT_EQ(page.readText(), testing::runReply("exec:true", "err"));
}

// A session that begins a message and stops sending, its part of the budget taken, is closed
// once the message has had no byte for its time, and the page's message that did not fit
// beside it is read and answered.
TEST_F(StuckSessionTest, AMessageThatStopsArrivingGivesItsRoomBack) {
    ServerOptions options;
    options.messageBudget = 1024 * 1024;
    options.session.messageStall = 300ms;
    startServer(linuxWithPorts({}), options);

    net::io_context context;
    websocket::stream<beast::tcp_stream> holder(context);
    beast::get_lowest_layer(holder).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    holder.handshake("127.0.0.1:" + std::to_string(port), "/");
    auto& socket = beast::get_lowest_layer(holder).socket();
    // A masked text frame of 800 KiB with a zero key, of which 700 KiB come.
    const std::array<unsigned char, 14> head{0x81, 0x80 | 127, 0, 0, 0, 0, 0, 0x0c, 0x80, 0x00};
    net::write(socket, net::buffer(head));
    net::write(socket, net::buffer(std::string(700 * 1024, 'x')));

    std::this_thread::sleep_for(100ms);
    WsClient page;
    ASSERT_TRUE(page.connect(port).accepted);
    const std::string message =
        R"({"cmd":"x","device":1,"pad":")" + std::string(700 * 1024, '#') + R"("})";
    ASSERT_TRUE(page.sendText(message));
    EXPECT_EQ(page.readText(),
              R"({"OS": "Linux", "device": 1, "cmd": "x", "port": null, "msg": "err"})");

    // The holder is told why: a close frame with 1008.
    socket.non_blocking(true);
    std::string received;
    EXPECT_TRUE(support::eventually([&] {
        std::array<char, 16> bytes;
        error_code ec;
        received.append(bytes.data(), socket.read_some(net::buffer(bytes), ec));
        return received.size() >= 4 || (ec && ec != net::error::would_block);
    }));
    EXPECT_EQ(received, std::string("\x88\x02\x03\xf0", 4));
    EXPECT_TRUE(errors.waitForText("Connection ended: its message stopped arriving"));
}

// The abusers spend the shared message budget and go; their sessions can read no further, so
// they never see their peers leave. Once they have waited their time they are closed, and the
// page's program, larger than a session's own allowance, is read and answered.
TEST_F(StuckSessionTest, AfterAbusersLeaveThePagesRunIsAnswered) {
    ServerOptions options;
    options.session.roomWait = 500ms;
    startServer(linuxWithPorts({}), options);
    {
        Abusers abusers(port, 8);
        abusers.sendUntilStalled();
        abusers.exit();
    }
    WsClient page;
    ASSERT_TRUE(page.connect(port).accepted);
    ASSERT_TRUE(page.sendText(testing::runMessage("exec:true", std::string(200 * 1024, '#'))));
    EXPECT_EQ(page.readText(), testing::runReply("exec:true", "err"));
    EXPECT_TRUE(
        errors.waitForText("Connection ended: waited too long for room in the message budget"));
}

// Thirty-two abusers fill every place: a page connecting afterwards takes the place of one whose
// session is stuck waiting for room, long before any of them has waited its time (30 s).
TEST_F(StuckSessionTest, AfterAbusersLeaveAPageConnects) {
    ServerOptions options;
    options.maxConnections = 32;
    startServer(linuxWithPorts({}), options);
    {
        Abusers abusers(port, options.maxConnections);
        abusers.sendUntilStalled();
        abusers.exit();
    }
    // Sessions still reading what their peers left behind are not stuck, and the cap holds them
    // for the moment they take to end: a page tries again, as a browser's page does.
    std::unique_ptr<WsClient> page;
    ASSERT_TRUE(support::eventually([&] {
        page = std::make_unique<WsClient>();
        return page->connect(port).accepted;
    }));
    ASSERT_TRUE(page->sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_FALSE(page->readText().empty());
}

}  // namespace
}  // namespace bridge
