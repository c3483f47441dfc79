/*
 * Drives a Beast WebSocket stream on its own io_context one operation at a time. Each method
 * starts a single async operation whose handler records the error and sets a local `done` flag.
 * runUntilDone then pumps the context until that flag is set or the client's wait runs out. Every
 * public call therefore returns within roughly one wait, and a false or timed-out result stands
 * for a stalled server.
 */
#include "tests/bridge/ws_client.h"

#include <gtest/gtest.h>

namespace bridge::testing {

// The handshake and idle limits both use the client's wait. With keep-alive pings off, a
// connection that receives nothing for that long is closed by the stream instead of being pinged.
WsClient::WsClient(std::chrono::milliseconds wait) : wait_(wait), socket_(context_) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = wait;
    timeouts.idle_timeout = wait;
    timeouts.keep_alive_pings = false;
    socket_.set_option(timeouts);
    // Allows replies up to 64 MiB in one message, so large server answers are not cut off by
    // Beast's smaller default.
    socket_.read_message_max(64 * 1024 * 1024);
    // A message goes as one frame, as browsers send it.
    socket_.auto_fragment(false);
}

// restart is needed because run_one_until leaves the context stopped once a previous call ran out
// of work. The result is the flag itself, so false means the deadline passed first; with a 5 s
// wait, nothing is pumped after now + 5 s.
bool WsClient::runUntilDone(const bool& done) {
    context_.restart();
    auto deadline = std::chrono::steady_clock::now() + wait_;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        context_.run_one_until(deadline);
    }
    return done;
}

HandshakeResult WsClient::connect(unsigned short port, const std::string& target,
                                  std::optional<std::string> host,
                                  std::optional<std::string> origin, const std::string& address) {
    HandshakeResult result;
    bool done = false;
    error_code ec;
    // The TCP connect is bounded by the wait through the socket's expiry. It is cleared after
    // connecting, so later reads and writes fall under the WebSocket timeouts instead of this
    // deadline.
    beast::get_lowest_layer(socket_).expires_after(wait_);
    beast::get_lowest_layer(socket_).async_connect(
        tcp::endpoint(net::ip::make_address(address), port), [&](error_code e) {
            ec = e;
            done = true;
        });
    if (!runUntilDone(done) || ec) return result;
    beast::get_lowest_layer(socket_).expires_never();
    // The decorator is installed before the handshake so the upgrade request carries the Origin
    // header; with no origin, none is sent.
    if (origin) {
        socket_.set_option(
            websocket::stream_base::decorator([o = *origin](websocket::request_type& request) {
                request.set(http::field::origin, o);
            }));
    }
    websocket::response_type response;
    done = false;
    std::string hostHeader = host ? *host : address + ":" + std::to_string(port);
    socket_.async_handshake(response, hostHeader, target, [&](error_code e) {
        ec = e;
        done = true;
    });
    runUntilDone(done);
    // The status is read even when the upgrade fails, so a refused handshake still reports the
    // server's HTTP status (for example 403) while `accepted` stays false.
    result.status = response.result_int();
    result.accepted = done && !ec;
    return result;
}

bool WsClient::send(const std::string& data, bool text) {
    bool done = false;
    error_code ec;
    socket_.text(text);
    socket_.async_write(net::buffer(data), [&](error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    return runUntilDone(done) && !ec;
}

bool WsClient::sendText(const std::string& text) {
    return send(text, true);
}

bool WsClient::sendBinary(const std::string& bytes) {
    return send(bytes, false);
}

// A binary frame leaves `text` empty and `error` clear; only text frames are copied out of the
// local buffer.
ReadResult WsClient::read() {
    ReadResult result;
    beast::flat_buffer buffer;
    bool done = false;
    socket_.async_read(buffer, [&](error_code e, std::size_t) {
        result.error = e;
        done = true;
    });
    // A timeout is reported as timed_out with `closed` left false, which tells a silent server
    // apart from one that ended the connection.
    if (!runUntilDone(done)) {
        result.error = net::error::timed_out;
        return result;
    }
    if (result.error) {
        result.closed = true;
        // The code comes from the close frame the stream received, so it stays 0 when the
        // connection dropped without one.
        result.closeCode = socket_.reason().code;
    } else if (socket_.got_text()) {
        result.text = beast::buffers_to_string(buffer.data());
    }
    return result;
}

std::string WsClient::readText() {
    ReadResult result = read();
    // Returns an empty string after the failed expectation so the calling test can continue to its
    // own checks.
    EXPECT_TRUE(result.text.has_value()) << "no text frame: " << result.error.message();
    return result.text.value_or("");
}

void WsClient::close() {
    bool done = false;
    // Any error from the close is ignored; the wait still bounds how long the call can take.
    socket_.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
    runUntilDone(done);
}

}  // namespace bridge::testing
