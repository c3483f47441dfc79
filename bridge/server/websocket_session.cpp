#include "bridge/server/websocket_session.h"

#include <algorithm>

namespace bridge {
namespace {

// Messages are read this much at a time, so that room is made as they grow.
constexpr std::size_t kReadChunk = 64 * 1024;

std::size_t beyondAllowance(std::size_t bytes) {
    return bytes > kSessionAllowance ? bytes - kSessionAllowance : 0;
}

}  // namespace

WebSocketSession::WebSocketSession(WebSocket socket, MessageBudget& budget)
    : socket_(std::move(socket)),
      budget_(budget),
      readerWake_(socket_.get_executor()),
      loopWake_(socket_.get_executor()) {
    socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    socket_.read_message_max(kMaxMessageBytes);
}

WebSocketSession::~WebSocketSession() {
    if (borrowed_ > 0) budget_.give(borrowed_);
}

net::awaitable<void> WebSocketSession::sleepUntilWoken(net::steady_timer& timer) {
    timer.expires_at(net::steady_timer::time_point::max());
    error_code ignored;
    co_await timer.async_wait(withError(ignored));
}

void WebSocketSession::startReading() {
    net::co_spawn(
        socket_.get_executor(), [self = shared_from_this()]() { return self->readMessages(); },
        net::detached);
}

net::awaitable<bool> WebSocketSession::makeRoom(std::size_t more) {
    for (;;) {
        if (finished_) co_return false;
        const std::size_t need = beyondAllowance(held_ + more);
        if (need <= borrowed_ || budget_.take(need - borrowed_)) {
            borrowed_ = std::max(borrowed_, need);
            co_return true;
        }
        budget_.waitForRoom([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->readerWake_.cancel();
        });
        co_await sleepUntilWoken(readerWake_);
    }
}

void WebSocketSession::release(std::size_t bytes) {
    held_ -= bytes;
    const std::size_t need = beyondAllowance(held_);
    if (borrowed_ > need) {
        budget_.give(borrowed_ - need);
        borrowed_ = need;
    }
}

net::awaitable<void> WebSocketSession::readMessages() {
    for (;;) {
        while (queue_.size() >= kMaxQueuedMessages && !finished_) {
            co_await sleepUntilWoken(readerWake_);
        }
        if (finished_) break;
        std::string message;
        std::size_t messageBytes = 0;
        error_code ec;
        do {
            if (!co_await makeRoom(kReadChunk)) break;
            auto buffer = net::dynamic_buffer(message);
            std::size_t n = co_await socket_.async_read_some(buffer, kReadChunk, withError(ec));
            held_ += n;
            messageBytes += n;
            release(0);  // gives back the room not filled
            if (ec) break;
        } while (!socket_.is_message_done());
        if (ec || finished_) {
            release(messageBytes);
            readError_ = ec;
            break;
        }
        message.shrink_to_fit();
        queue_.push_back({socket_.got_text() ? Received::Kind::Text : Received::Kind::Binary,
                          std::move(message),
                          {}});
        loopWake_.cancel();
    }
    readerEnded_ = true;
    loopWake_.cancel();
}

net::awaitable<Received> WebSocketSession::receive() {
    release(std::exchange(takenSize_, 0));
    while (queue_.empty() && !readerEnded_) co_await sleepUntilWoken(loopWake_);
    if (queue_.empty()) co_return Received{Received::Kind::Ended, {}, readError_};
    Received next = std::move(queue_.front());
    queue_.pop_front();
    takenSize_ = next.data.size();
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
    release(std::exchange(takenSize_, 0));
    readerWake_.cancel();
}

}  // namespace bridge
