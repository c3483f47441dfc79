#include "bridge/server/server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <optional>

#include "bridge/server/asio.h"
#include "bridge/server/command_loop.h"
#include "bridge/server/handshake.h"
#include "bridge/server/loopback.h"
#include "bridge/server/message_budget.h"
#include "bridge/server/report_limit.h"
#include "bridge/server/websocket_session.h"
#include "platform/console.h"

namespace bridge {
namespace {

// A client gets this long from its connection to send its whole opening handshake.
constexpr auto kHandshakeTime = std::chrono::seconds(30);
// The most an upgrade request's header may hold; a body is refused.
constexpr std::uint32_t kMaxRequestHeaderBytes = 8 * 1024;

// One open connection as the connection cap sees it.
struct Slot {
    bool upgraded = false;
    bool dropped = false;
    // Closes the connection's socket while it has sent nothing.
    std::function<void()> drop;
    // Whether bytes of its request wait in its socket, not yet taken by the server.
    std::function<bool()> sending;
    // Once upgraded.
    std::weak_ptr<WebSocketSession> session;
};

// The open connections, oldest first.
class Connections {
  public:
    std::size_t open() const {
        return static_cast<std::size_t>(
            std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s->dropped; }));
    }
    std::shared_ptr<Slot> add() { return slots_.emplace_back(std::make_shared<Slot>()); }
    void remove(const std::shared_ptr<Slot>& slot) { slots_.remove(slot); }
    // Drops the oldest connection that has sent nothing, else the oldest session waiting for
    // room in the message budget, else the idle session quiet the longest; false when there is
    // none. A request that has begun to arrive is never dropped: its completion may be on its
    // way to the server thread. Nor is a session at work, whose command or reply would be lost.
    bool makeWay() {
        for (auto& slot : slots_) {
            if (slot->upgraded || slot->dropped || !slot->drop || slot->sending()) continue;
            slot->dropped = true;
            slot->drop();
            return true;
        }
        for (auto& slot : slots_) {
            auto session = slot->session.lock();
            if (slot->dropped || !session || !session->waitingForRoom()) continue;
            slot->dropped = true;
            session->evict();
            return true;
        }
        // Idle page tabs and programs that stay would otherwise hold every place for good.
        Slot* quietest = nullptr;
        std::shared_ptr<WebSocketSession> chosen;
        for (auto& slot : slots_) {
            auto session = slot->session.lock();
            if (slot->dropped || !session || !session->idle()) continue;
            if (!chosen || session->lastActivity() < chosen->lastActivity()) {
                quietest = slot.get();
                chosen = std::move(session);
            }
        }
        if (!chosen) return false;
        quietest->dropped = true;
        chosen->evict();
        return true;
    }

  private:
    std::list<std::shared_ptr<Slot>> slots_;
};

// What every connection of one server shares; lives on the server thread.
struct Shared {
    Shared(const HardWare& link, HandshakePolicy policy, const ServerOptions& options)
        : link(link),
          policy(std::move(policy)),
          maxConnections(options.maxConnections),
          budget(options.messageBudget),
          sessionLimits(options.session),
          acceptFailures(options.reportInterval),
          refusals(options.reportInterval),
          handshakeRefusals(options.reportInterval) {}

    const HardWare& link;
    HandshakePolicy policy;
    std::size_t maxConnections;
    MessageBudget budget;
    SessionLimits sessionLimits;
    Connections connections;
    ReportLimit acceptFailures;
    ReportLimit refusals;
    ReportLimit handshakeRefusals;
};

void reportLimited(ReportLimit& limit, const std::string& report) {
    if (auto line = limit.admit(report)) platform::printErrorLine(*line);
}

// A refused handshake, which a flood of them could repeat, on standard output.
void reportRefusal(Shared& shared, const std::string& report) {
    if (auto line = shared.handshakeRefusals.admit(report)) platform::printLine(*line);
}

net::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status,
                            const std::string& why) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = why + "\n";
    response.prepare_payload();
    error_code ec;
    co_await http::async_write(stream, response, withError(ec));
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Waits, until `deadline` at most, until the client has sent something, and leaves it unread
// in the socket: until it is taken, the connection cap sees it there. False when nothing came,
// also when the socket became readable only because the peer closed or reset it: such a
// connection must end here, while it still counts as silent, not later in a read.
net::awaitable<bool> firstBytes(beast::tcp_stream& stream,
                                std::chrono::steady_clock::time_point deadline) {
    net::steady_timer limit(co_await net::this_coro::executor, deadline);
    limit.async_wait([&stream](error_code ec) {
        if (!ec) stream.close();
    });
    error_code ec;
    co_await stream.socket().async_wait(tcp::socket::wait_read, withError(ec));
    limit.cancel();
    co_return !ec && stream.socket().is_open() && stream.socket().available(ec) > 0 && !ec;
}

// Reads the upgrade request and checks Host and Origin; the accepted session, or nothing when
// the request was refused or the connection lost. `target` receives the request path.
net::awaitable<std::optional<WebSocket>> upgrade(beast::tcp_stream& stream, Shared& shared,
                                                 std::string& target, Slot& slot) {
    const HandshakePolicy& policy = shared.policy;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(0);
    error_code ec;
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeTime;
    if (!co_await firstBytes(stream, deadline)) co_return std::nullopt;
    // From here on it has sent something and keeps its place, until the same deadline.
    slot.drop = nullptr;
    stream.expires_at(deadline);
    co_await http::async_read(stream, buffer, parser, withError(ec));
    const auto& request = parser.get();
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        co_await refuse(stream, request.version(), http::status::payload_too_large,
                        "an upgrade request has no body");
        co_return std::nullopt;
    }
    if (ec) co_return std::nullopt;

    std::string host(request[http::field::host]);
    if (!policy.hostAllowed(host)) {
        reportRefusal(shared, "Refused connection for host: " + quoteHeader(host));
        co_await refuse(stream, request.version(), http::status::forbidden, "host not allowed");
        co_return std::nullopt;
    }
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
        std::string value(origin->value());
        if (!policy.originAllowed(value)) {
            reportRefusal(shared, "Refused connection from origin: " + quoteHeader(value));
            co_await refuse(stream, request.version(), http::status::forbidden,
                            "origin not allowed");
            co_return std::nullopt;
        }
    }
    if (!websocket::is_upgrade(request)) {
        co_await refuse(stream, request.version(), http::status::bad_request, "WebSocket only");
        co_return std::nullopt;
    }

    stream.expires_never();
    target = std::string(request.target());
    std::optional<WebSocket> socket(std::in_place, std::move(stream));
    co_await socket->async_accept(request, withError(ec));
    if (ec) co_return std::nullopt;
    co_return socket;
}

// Serves one connection from its handshake to its end. The request and its buffer are gone
// before the command loop starts.
net::awaitable<void> serveConnection(tcp::socket socket, Shared& shared,
                                     std::shared_ptr<Slot> slot) {
    // Progress frames are small and must not wait for the peer's delayed acknowledgement.
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    slot->drop = [&stream] { stream.close(); };
    slot->sending = [&stream] {
        error_code ignored;
        return stream.socket().available(ignored) > 0;
    };
    std::string target;
    auto upgraded = co_await upgrade(stream, shared, target, *slot);
    slot->drop = nullptr;
    slot->sending = nullptr;
    if (!upgraded || slot->dropped) co_return;
    slot->upgraded = true;
    auto session = std::make_shared<WebSocketSession>(std::move(*upgraded), shared.budget,
                                                      shared.sessionLimits);
    upgraded.reset();
    slot->session = session;
    co_await websocket_handler(session, target, shared.link);
}

net::awaitable<void> acceptConnections(tcp::acceptor& acceptor, Shared& shared) {
    auto executor = co_await net::this_coro::executor;
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(withError(ec));
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: say so now and then, give the system a moment.
            reportLimited(shared.acceptFailures, "Accepting a connection failed: " + ec.message());
            net::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(withError(ec));
            continue;
        }
        // At the cap, one that is not at work makes way; else the newcomer goes.
        if (shared.connections.open() >= shared.maxConnections && !shared.connections.makeWay()) {
            reportLimited(shared.refusals,
                          "Refused connection: " + std::to_string(shared.maxConnections) +
                              " connections are open");
            socket.close(ec);
            continue;
        }
        auto slot = shared.connections.add();
        net::co_spawn(
            executor,
            [&shared, slot, s = std::move(socket)]() mutable -> net::awaitable<void> {
                try {
                    co_await serveConnection(std::move(s), shared, slot);
                } catch (const std::exception& e) {
                    platform::printErrorLine(std::string("Connection failed: ") + e.what());
                }
                shared.connections.remove(slot);
            },
            net::detached);
    }
}

bool unavailable(const error_code& ec) {
    return ec == net::error::address_family_not_supported ||
           ec == boost::system::errc::address_not_available;
}

}  // namespace

struct CommandServer::State {
    State(const HardWare& link, ServerOptions options)
        : options(std::move(options)),
          shared(link, HandshakePolicy(this->options.port, this->options.allowedOrigins),
                 this->options) {}

    ServerOptions options;
    // Outlives the context, whose teardown ends the sessions that use it.
    Shared shared;
    net::io_context context{1};
    std::vector<tcp::acceptor> acceptors;
};

CommandServer::CommandServer(const HardWare& link, ServerOptions options)
    : state_(std::make_unique<State>(link, std::move(options))) {}

CommandServer::~CommandServer() = default;

bool CommandServer::listen() {
    const std::string where = state_->options.host + ":" + std::to_string(state_->options.port);
    error_code ec;
    tcp::resolver resolver(state_->context);
    auto results = resolver.resolve(state_->options.host, std::to_string(state_->options.port), ec);
    std::vector<tcp::endpoint> resolved;
    if (!ec) {
        for (const auto& entry : results) resolved.push_back(entry.endpoint());
    }
    auto endpoints = loopbackEndpoints(resolved, state_->options.host, state_->options.port);
    if (endpoints.empty() && ec) {
        platform::printErrorLine("Cannot resolve " + where + ": " + ec.message());
        return false;
    }
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(state_->context);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec && unavailable(ec)) continue;  // e.g. ::1 on a system without IPv6
        if (ec) {
            platform::printErrorLine("Cannot listen on " + where + ": " + ec.message());
            state_->acceptors.clear();
            return false;
        }
        state_->acceptors.push_back(std::move(acceptor));
    }
    if (state_->acceptors.empty()) {
        platform::printErrorLine("Cannot listen on " + where + ": no loopback address");
        return false;
    }
    return true;
}

void CommandServer::run() {
    for (auto& acceptor : state_->acceptors) {
        net::co_spawn(state_->context, acceptConnections(acceptor, state_->shared), net::detached);
    }
    state_->context.run();
}

void CommandServer::stop() {
    state_->context.stop();
}

void start_websocket_server(const HardWare& link) {
    try {
        CommandServer server(link, ServerOptions{kServerHost, kServerPort, configuredOrigins()});
        if (!server.listen()) return;
        server.run();
        platform::printErrorLine("Command server stopped");
    } catch (const std::exception& e) {
        platform::printErrorLine(std::string("Command server failed: ") + e.what());
    }
}

}  // namespace bridge
