#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/server/asio.h"
#include "bridge/server/websocket_session.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// A session and the client at its other end, on one event loop.
struct Pair {
    std::unique_ptr<WebSocket> client;
    std::shared_ptr<WebSocketSession> session;
};

net::awaitable<Pair> connectPair(tcp::acceptor& acceptor, MessageBudget& budget) {
    auto executor = co_await net::this_coro::executor;
    auto client = std::make_unique<WebSocket>(executor);
    co_await beast::get_lowest_layer(*client).async_connect(acceptor.local_endpoint(),
                                                            net::use_awaitable);
    tcp::socket incoming = co_await acceptor.async_accept(net::use_awaitable);
    WebSocket server(beast::tcp_stream(std::move(incoming)));
    bool accepted = false;
    server.async_accept([&](error_code ec) { accepted = !ec; });
    co_await client->async_handshake("localhost", "/", net::use_awaitable);
    net::steady_timer timer(executor);
    for (int i = 0; i < 500 && !accepted; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(net::use_awaitable);
    }
    EXPECT_TRUE(accepted);
    auto session = std::make_shared<WebSocketSession>(std::move(server), budget);
    session->startReading();
    co_return Pair{std::move(client), session};
}

net::awaitable<void> pause(std::chrono::milliseconds time) {
    net::steady_timer timer(co_await net::this_coro::executor, time);
    co_await timer.async_wait(net::use_awaitable);
}

// Waits up to 5 s, in short steps, for `condition`.
template <typename Condition>
net::awaitable<bool> until(Condition condition) {
    for (int i = 0; i < 500 && !condition(); ++i) co_await pause(10ms);
    co_return condition();
}

// Two sessions whose clients each send a large message: the second is read only as far as the
// shared budget allows, and to its end once the first message is done with. A small message
// of a third session is read meanwhile all the same.
TEST(MessageBudgetTest, SessionsShareTheBudgetAndSmallMessagesStillPass) {
    constexpr std::size_t limit = 1024 * 1024;
    const std::string large(700 * 1024, 'x');
    net::io_context context;
    MessageBudget budget(limit);
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    bool done = false;
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            Pair a = co_await connectPair(acceptor, budget);
            Pair b = co_await connectPair(acceptor, budget);
            Pair c = co_await connectPair(acceptor, budget);
            for (auto* client : {a.client.get(), b.client.get(), c.client.get()}) {
                client->auto_fragment(false);
            }
            co_await a.client->async_write(net::buffer(large), net::use_awaitable);
            EXPECT_TRUE(
                co_await until([&] { return budget.used() >= large.size() - kSessionAllowance; }));

            // B's message does not fit beside A's: its client's write stalls part-way.
            bool bWritten = false;
            b.client->async_write(net::buffer(large),
                                  [&](error_code, std::size_t) { bWritten = true; });
            co_await pause(100ms);
            EXPECT_LE(budget.used(), limit);
            std::optional<Received> fromB;
            net::co_spawn(
                context, [&]() -> net::awaitable<void> { fromB = co_await b.session->receive(); },
                net::detached);
            co_await pause(50ms);
            EXPECT_FALSE(fromB);

            co_await c.client->async_write(net::buffer(std::string("small")), net::use_awaitable);
            Received fromC = co_await c.session->receive();
            EXPECT_EQ(fromC.data, "small");

            // A's message taken and done with (the next receive): B's is read to its end.
            Received fromA = co_await a.session->receive();
            EXPECT_EQ(fromA.data.size(), large.size());
            net::co_spawn(context, a.session->receive(), net::detached);
            EXPECT_TRUE(co_await until([&] { return fromB.has_value(); }));
            EXPECT_TRUE(bWritten);
            EXPECT_EQ(fromB ? fromB->data.size() : 0, large.size());
            EXPECT_LE(budget.used(), limit);
            for (auto* pair : {&a, &b, &c}) pair->session->finish();
            done = true;
            context.stop();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    context.run_for(10s);
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace bridge
