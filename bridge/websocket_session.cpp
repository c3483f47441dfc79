/*
 * Reads WebSocket messages into a bounded queue for one command loop, and sends text frames and
 * the close frame on the same socket. The reader coroutine and receive() wake each other by
 * cancelling the other's timer: the reader sleeps while kMaxQueuedMessages wait, receive sleeps
 * while none do. Reading ends on a read error or once finish() is called, and receive then yields
 * Ended carrying that error.
 */
#include "bridge/websocket_session.h"

namespace bridge {

WebSocketSession::WebSocketSession(WebSocket socket)
    : socket_(std::move(socket)),
      readerWake_(socket_.get_executor()),
      loopWake_(socket_.get_executor()) {
    // Beast's suggested server timeouts close a connection whose handshake or close stalls or
    // whose peer stops answering pings.
    socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    socket_.read_message_max(kMaxMessageBytes);
}

// The expiry is set to the far future, so only a cancel by the other side ends the wait; the
// cancel error is dropped.
net::awaitable<void> WebSocketSession::sleepUntilWoken(net::steady_timer& timer) {
    timer.expires_at(net::steady_timer::time_point::max());
    error_code ignored;
    co_await timer.async_wait(withError(ignored));
}

void WebSocketSession::startReading() {
    // The lambda holds a shared_ptr to the session, keeping it alive for as long as the reader
    // runs.
    net::co_spawn(
        socket_.get_executor(), [self = shared_from_this()]() { return self->readMessages(); },
        net::detached);
}

net::awaitable<void> WebSocketSession::readMessages() {
    for (;;) {
        while (queue_.size() >= kMaxQueuedMessages && !finished_) {
            co_await sleepUntilWoken(readerWake_);
        }
        if (finished_) break;
        // A fresh buffer for each message, so no bytes carry over into the next one.
        beast::flat_buffer buffer;
        error_code ec;
        co_await socket_.async_read(buffer, withError(ec));
        if (ec) {
            readError_ = ec;
            break;
        }
        queue_.push_back({socket_.got_text() ? Received::Kind::Text : Received::Kind::Binary,
                          beast::buffers_to_string(buffer.data()),
                          {}});
        loopWake_.cancel();
    }
    // The loop is woken once more so that a receive waiting on an empty queue sees readerEnded_.
    readerEnded_ = true;
    loopWake_.cancel();
}

net::awaitable<Received> WebSocketSession::receive() {
    while (queue_.empty() && !readerEnded_) co_await sleepUntilWoken(loopWake_);
    // Ended comes only after the queue is drained, so messages read before the error still reach
    // the loop.
    if (queue_.empty()) co_return Received{Received::Kind::Ended, {}, readError_};
    Received next = std::move(queue_.front());
    queue_.pop_front();
    // Popping made room, so a reader paused on a full queue may read on.
    readerWake_.cancel();
    co_return next;
}

net::awaitable<error_code> WebSocketSession::sendText(const std::string& text) {
    error_code ec;
    socket_.text(true);
    co_await socket_.async_write(net::buffer(text), withError(ec));
    co_return ec;
}

net::awaitable<void> WebSocketSession::close(websocket::close_code code) {
    error_code ignored;
    co_await socket_.async_close(code, withError(ignored));
}

void WebSocketSession::finish() {
    finished_ = true;
    readerWake_.cancel();
}

}  // namespace bridge
