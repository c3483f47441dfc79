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

    // Sends until no client got a byte through for a while; no frame is finished. The while is
    // long enough that a server thread left unscheduled on a loaded machine is not taken for
    // sessions that have run out of room.
    void sendUntilStalled() {
        const std::string payload(256 * 1024, 'x');
        std::vector<std::uint64_t> sent(clients_.size());
        auto lastProgress = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - lastProgress < 500ms) {
            bool progress = false;
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                const auto left =
                    std::min<std::uint64_t>(payload.size(), kFrameBytes - 1 - sent[i]);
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
    startServer(linuxWithPorts({}));
    {
        Abusers abusers(port, kMaxConnections);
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
