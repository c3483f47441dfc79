/*
 * Runs the loopback WebSocket command server on one io_context. listen() binds an acceptor per
 * loopback address, and run() starts an accept loop for each and blocks. Each accepted socket gets
 * a coroutine that screens the HTTP handshake (Host, then Origin when present, then the upgrade)
 * before the command loop takes over. The link and policy in State are held by reference
 * throughout, so State must outlive run().
 */
#include "bridge/server.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "bridge/asio.h"
#include "bridge/command_loop.h"
#include "bridge/websocket_session.h"
#include "bridge/handshake.h"
#include "bridge/loopback.h"
#include "platform/console.h"

namespace bridge {
namespace {

// A client gets this long to send its opening handshake.
constexpr auto kHandshakeTime = std::chrono::seconds(30);

using Request = http::request<http::string_body>;

// The refusal is best effort: write and shutdown errors land in ec and are ignored, and only the
// sending side is shut so the response is ended for the client.
net::awaitable<void> refuse(beast::tcp_stream& stream, const Request& request, http::status status,
                            const std::string& why) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = why + "\n";
    response.prepare_payload();
    error_code ec;
    co_await http::async_write(stream, response, withError(ec));
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Reads the upgrade request, checks Host and Origin, then hands the connection to its loop.
net::awaitable<void> serveConnection(tcp::socket socket, const HardWare& link,
                                     const HandshakePolicy& policy) {
    // Progress frames are small and must not wait for the peer's delayed acknowledgement.
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    Request request;
    // The deadline covers only the handshake read; when it expires the read fails with ec set and
    // the connection is dropped without a reply.
    stream.expires_after(kHandshakeTime);
    co_await http::async_read(stream, buffer, request, withError(ec));
    if (ec) co_return;

    std::string host(request[http::field::host]);
    if (!policy.hostAllowed(host)) {
        platform::printLine("Refused connection for host: " + host);
        co_await refuse(stream, request, http::status::forbidden, "host not allowed");
        co_return;
    }
    // A request without Origin skips this check; only a present value must be on the list.
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
        std::string value(origin->value());
        if (!policy.originAllowed(value)) {
            platform::printLine("Refused connection from origin: " + value);
            co_await refuse(stream, request, http::status::forbidden, "origin not allowed");
            co_return;
        }
    }
    if (!websocket::is_upgrade(request)) {
        co_await refuse(stream, request, http::status::bad_request, "WebSocket only");
        co_return;
    }

    // Cleared so the handshake deadline cannot cut off a long-lived session.
    stream.expires_never();
    WebSocket socketStream(std::move(stream));
    co_await socketStream.async_accept(request, withError(ec));
    if (ec) co_return;
    // Shared so the session lives as long as any holder still uses it.
    auto session = std::make_shared<WebSocketSession>(std::move(socketStream));
    co_await websocket_handler(session, std::string(request.target()), link);
}

net::awaitable<void> acceptConnections(tcp::acceptor& acceptor, const HardWare& link,
                                       const HandshakePolicy& policy) {
    auto executor = co_await net::this_coro::executor;
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(withError(ec));
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: say so and give the system a moment.
            platform::printErrorLine("Accepting a connection failed: " + ec.message());
            net::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(withError(ec));
            continue;
        }
        // The lambda owns the socket; link and policy are captured by reference and must outlive
        // the context.
        net::co_spawn(
            executor,
            [&link, &policy, s = std::move(socket)]() mutable -> net::awaitable<void> {
                try {
                    co_await serveConnection(std::move(s), link, policy);
                } catch (const std::exception& e) {
                    platform::printErrorLine(std::string("Connection failed: ") + e.what());
                }
            },
            net::detached);
    }
}

// Errors meaning this address cannot exist here, as for ::1 without IPv6; listen() skips such an
// endpoint rather than failing.
bool unavailable(const error_code& ec) {
    return ec == net::error::address_family_not_supported ||
           ec == boost::system::errc::address_not_available;
}

}  // namespace

struct CommandServer::State {
    // options is declared before policy, so it is initialised first; policy reads the member
    // because the parameter has already been moved from.
    State(const HardWare& link, ServerOptions options)
        : link(link),
          options(std::move(options)),
          policy(this->options.port, this->options.allowedOrigins) {}

    const HardWare& link;
    ServerOptions options;
    HandshakePolicy policy;
    net::io_context context{1};
    // The accept loops hold references to these elements, so the vector must not change once run()
    // starts.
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
    // Example: an unresolvable "localhost" still yields two endpoints and goes on, while an
    // unresolvable other host ends here.
    if (endpoints.empty() && ec) {
        platform::printErrorLine("Cannot resolve " + where + ": " + ec.message());
        return false;
    }
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(state_->context);
        // Each step runs only while ec is clear, so ec holds the first failure.
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        // v6_only limits an IPv6 acceptor to IPv6 traffic, leaving IPv4 to its own acceptor.
        if (!ec && endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec && unavailable(ec)) continue;  // e.g. ::1 on a system without IPv6
        if (ec) {
            platform::printErrorLine("Cannot listen on " + where + ": " + ec.message());
            // One hard failure drops the acceptors already opened, so the server listens on all
            // usable loopback addresses or none.
            state_->acceptors.clear();
            return false;
        }
        state_->acceptors.push_back(std::move(acceptor));
    }
    // Reached when every endpoint was skipped as unavailable, or when resolution gave addresses
    // but none of them loopback.
    if (state_->acceptors.empty()) {
        platform::printErrorLine("Cannot listen on " + where + ": no loopback address");
        return false;
    }
    return true;
}

void CommandServer::run() {
    for (auto& acceptor : state_->acceptors) {
        net::co_spawn(state_->context, acceptConnections(acceptor, state_->link, state_->policy),
                      net::detached);
    }
    // Blocks this thread; it returns after stop() or once no accept loop or connection has work
    // left.
    state_->context.run();
}

void CommandServer::stop() {
    // Makes run() return on the thread running it; io_context::stop may be called from any thread.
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
