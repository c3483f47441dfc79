/*
 * Runs one WebSocket connection as a reader coroutine that queues whole messages and a command
 * loop that takes them with receive() and answers with sendText(). Bytes read, queued, taken or
 * being sent count in held_. What goes beyond the per-session allowance is borrowed from the
 * shared budget and returned by release(). Cancelling a wake timer ends a sleep, after which each
 * side rechecks the flags that finish() and evict() set.
 */
#include "bridge/server/websocket_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "bridge/server/peer_hangup.h"

namespace bridge {
namespace {

// Messages are read this much at a time, so that room is made as they grow.
constexpr std::size_t kReadChunk = 64 * 1024;

// Bytes that must be borrowed: holding the allowance plus 10 gives 10, and anything up to the
// allowance gives 0.
std::size_t beyondAllowance(std::size_t bytes) {
    return bytes > kSessionAllowance ? bytes - kSessionAllowance : 0;
}

// Orders the sessions' activity; servers of one process may run on several threads.
std::uint64_t activityNow() {
    // A counter, not the clock: each call returns a new, larger value, so the activity of two
    // sessions never ties.
    static std::atomic<std::uint64_t> count = 0;
    return ++count;
}

}  // namespace

WebSocketSession::WebSocketSession(WebSocket socket, MessageBudget& budget, SessionLimits limits)
    : socket_(std::move(socket)),
      budget_(budget),
      limits_(limits),
      lastActivity_(activityNow()),
      readerWake_(socket_.get_executor()),
      loopWake_(socket_.get_executor()) {
    socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    socket_.read_message_max(kMaxMessageBytes);
}

// An ended session keeps nothing of the shared budget.
WebSocketSession::~WebSocketSession() {
    if (borrowed_ > 0) budget_.give(borrowed_);
}

net::awaitable<void> WebSocketSession::sleepUntilWoken(net::steady_timer& timer,
                                                       net::steady_timer::time_point until) {
    timer.expires_at(until);
    error_code ignored;
    co_await timer.async_wait(withError(ignored));
}

void WebSocketSession::startReading() {
    net::co_spawn(
        socket_.get_executor(), [self = shared_from_this()]() { return self->readMessages(); },
        net::detached);
}

// Waits until held_ plus `more` fits within the allowance and what is already borrowed. After each
// roomWait without room it asks `stuck`: true ends with NoRoom, and false starts another period.
net::awaitable<WebSocketSession::Room> WebSocketSession::makeRoom(
    std::size_t more, net::steady_timer& wake, const std::function<bool()>& stuck) {
    auto deadline = std::chrono::steady_clock::now() + limits_.roomWait;
    std::optional<PeerHangup> hangup;
    for (;;) {
        if (evicted_) co_return Room::Evicted;
        if (finished_) co_return Room::Finished;
        if (peerGone_) co_return Room::PeerGone;
        const std::size_t need = beyondAllowance(held_ + more);
        // Takes only what is not yet borrowed: a need of 30 with 10 borrowed takes 20.
        if (need <= borrowed_ || budget_.take(need - borrowed_)) {
            borrowed_ = std::max(borrowed_, need);
            co_return Room::Made;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (stuck()) co_return Room::NoRoom;
            deadline = std::chrono::steady_clock::now() + limits_.roomWait;
        }
        budget_.waitForRoom([weak = weak_from_this(), &wake] {
            if (auto self = weak.lock()) wake.cancel();
        });
        if (!hangup) {
            // Capturing this relies on the watch ending with this call; a destroyed watch never
            // calls back.
            hangup.emplace(beast::get_lowest_layer(socket_).socket(), [this, &wake] {
                peerGone_ = true;
                wake.cancel();
            });
        }
        ++roomWaiters_;
        co_await sleepUntilWoken(wake, deadline);
        --roomWaiters_;
    }
}

void WebSocketSession::release(std::size_t bytes) {
    // Returns to the budget what is borrowed beyond the new need; release(0) only trims the
    // borrowing to what is held.
    held_ -= bytes;
    // Less held may be room enough without anything given back.
    if (bytes > 0) readerWake_.cancel();
    const std::size_t need = beyondAllowance(held_);
    if (borrowed_ > need) {
        budget_.give(borrowed_ - need);
        borrowed_ = need;
    }
}

// Fills the queue message by message, reserving room before each chunk and pausing while the queue
// is full; any failure frees the partial message and ends the reader.
net::awaitable<void> WebSocketSession::readMessages() {
    for (;;) {
        while (queue_.size() >= kMaxQueuedMessages && !finished_ && !evicted_) {
            co_await sleepUntilWoken(readerWake_);
        }
        if (finished_ || evicted_) break;
        std::string message;
        std::size_t messageBytes = 0;
        error_code ec;
        Room room = Room::Made;
        do {
            room = co_await makeRoom(kReadChunk, readerWake_, [&] {
                // Part of a message read, or bytes of one waiting.
                error_code ignored;
                return messageBytes > 0 ||
                       beast::get_lowest_layer(socket_).socket().available(ignored) > 0;
            });
            if (room != Room::Made) break;
            std::size_t n = co_await readPart(message, messageBytes > 0, ec);
            held_ += n;
            messageBytes += n;
            release(0);  // gives back the room not filled
            if (ec) break;
        } while (!socket_.is_message_done());
        if (room == Room::NoRoom) ec = kNoRoom;
        if (room == Room::Evicted) ec = kEvicted;
        if (room == Room::PeerGone) ec = kPeerGone;
        if (ec || finished_ || evicted_) {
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
    if (evicted_) readError_ = kEvicted;
    if (readError_ == kNoRoom || readError_ == kEvicted || readError_ == kStalled ||
        readError_ == kPeerGone) {
        // The session ends at once: what waits in the queue is given up with it.
        for (const auto& waiting : queue_) release(waiting.data.size());
        queue_.clear();
    }
    // Once the queue is empty, receive() then returns readError_.
    readerEnded_ = true;
    loopWake_.cancel();
}

// Once a message has begun, a messageStall timer runs: if no bytes come before it fires,
// endStalled closes the socket, the read fails, and stalled_ turns that failure into kStalled.
net::awaitable<std::size_t> WebSocketSession::readPart(std::string& message, bool begun,
                                                       error_code& ec) {
    net::steady_timer stall(socket_.get_executor());
    if (begun) {
        stall.expires_after(limits_.messageStall);
        stall.async_wait([weak = weak_from_this()](error_code e) {
            if (auto self = weak.lock(); self && !e) self->endStalled();
        });
    }
    auto buffer = net::dynamic_buffer(message);
    std::size_t n = co_await socket_.async_read_some(buffer, kReadChunk, withError(ec));
    stall.cancel();
    // A silent session keeps its older place in the quietest-first order.
    if (n > 0) lastActivity_ = activityNow();
    if (stalled_) ec = kStalled;
    co_return n;
}

// Writes the close frame straight to the TCP socket, because the stream's read is still pending,
// unless a stream write is under way.
void WebSocketSession::endStalled() {
    stalled_ = true;
    auto& socket = beast::get_lowest_layer(socket_).socket();
    error_code ignored;
    if (!sending_) {
        // A server's close frame: unmasked, two bytes of code. A peer that reads nothing does
        // not hold the server: the socket does not block.
        const auto code = static_cast<unsigned>(kCloseStalled);
        const std::array<unsigned char, 4> frame{0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                                 static_cast<unsigned char>(code & 0xff)};
        socket.non_blocking(true, ignored);
        socket.write_some(net::buffer(frame), ignored);
    }
    socket.close(ignored);
}

// Gives back the message taken last, then sleeps until a message waits, the reader ends or the
// session is evicted. A taken message stays counted as takenSize_ while the loop uses it.
net::awaitable<Received> WebSocketSession::receive() {
    release(std::exchange(takenSize_, 0));
    loopWaiting_ = true;
    while (queue_.empty() && !readerEnded_ && !evicted_) co_await sleepUntilWoken(loopWake_);
    loopWaiting_ = false;
    // The reader may still wait for the peer; the close that follows ends its read.
    if (evicted_) co_return Received{Received::Kind::Ended, {}, kEvicted};
    if (queue_.empty()) co_return Received{Received::Kind::Ended, {}, readError_};
    Received next = std::move(queue_.front());
    queue_.pop_front();
    takenSize_ = next.data.size();
    // Wakes a reader asleep at a full queue.
    readerWake_.cancel();
    co_return next;
}

net::awaitable<error_code> WebSocketSession::sendText(const std::string& text) {
    // `stuck` is always true, so one roomWait without room fails the reply with kNoRoom.
    switch (co_await makeRoom(text.size(), loopWake_, [] { return true; })) {
        case Room::Made:
            break;
        case Room::Evicted:
            co_return kEvicted;
        case Room::PeerGone:
            co_return kPeerGone;
        case Room::NoRoom:
        case Room::Finished:
            co_return kNoRoom;
    }
    held_ += text.size();
    // A peer that reads nothing would keep the frame, and this command loop, for ever.
    struct Sending {
        bool done = false;
        bool late = false;
    };
    // Shared, so a timer handler that runs after this frame is gone still reads valid flags.
    auto sending = std::make_shared<Sending>();
    net::steady_timer limit(socket_.get_executor(), limits_.sendTime);
    limit.async_wait([weak = weak_from_this(), sending](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || sending->done) return;
        sending->late = true;
        beast::get_lowest_layer(self->socket_).close();
    });
    error_code ec;
    socket_.text(true);
    sending_ = true;
    co_await socket_.async_write(net::buffer(text), withError(ec));
    sending_ = false;
    sending->done = true;
    limit.cancel();
    release(text.size());
    if (!ec) lastActivity_ = activityNow();
    if (sending->late) ec = kSendLate;
    co_return ec;
}

net::awaitable<void> WebSocketSession::close(websocket::close_code code) {
    error_code ignored;
    sending_ = true;
    co_await socket_.async_close(code, withError(ignored));
    sending_ = false;
}

// The reader wakes and ends without an error, keeping its queue; what the loop took last is given
// back.
void WebSocketSession::finish() {
    finished_ = true;
    release(std::exchange(takenSize_, 0));
    readerWake_.cancel();
}

// The reader ends with kEvicted and clears its queue once it wakes or its read ends; receive()
// returns Ended even with messages waiting.
void WebSocketSession::evict() {
    evicted_ = true;
    readerWake_.cancel();
    loopWake_.cancel();
}

}  // namespace bridge
