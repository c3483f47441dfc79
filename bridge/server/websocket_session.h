// One accepted WebSocket session: its reader, the bounded queue of received messages, sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "bridge/server/asio.h"
#include "bridge/server/message_budget.h"

namespace bridge {

// At most this many received messages wait for the command loop; then reading pauses.
inline constexpr std::size_t kMaxQueuedMessages = 5;
// The largest message accepted; a whole program travels in one `run` message.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// What the messages of all sessions may hold together: those waiting in queues, those being
// read, the one each command loop works on, and replies being sent. Reading pauses while it is
// taken.
inline constexpr std::size_t kMaxWaitingBytes = 64 * 1024 * 1024;
// What each session may hold beyond that shared budget, so that a small command is read even
// while others hold all of it.
inline constexpr std::size_t kSessionAllowance = 64 * 1024;
// The longest a session waits for room in the shared budget before it is closed. Its peer may
// have gone meanwhile: the end of its connection lies behind the bytes not yet read, so only
// reading on, which needs room, would show it. Sessions that each hold part of a message and
// wait for more would otherwise wait on one another for ever.
inline constexpr auto kRoomWait = std::chrono::seconds(30);
// The longest one frame may take to go out before the connection is dropped.
inline constexpr auto kSendTime = std::chrono::seconds(30);
// The longest a begun message may go without a byte while it is being read; its session is
// then closed. Otherwise a peer could hold its share of the budget for as long as it likes.
inline constexpr auto kMessageStall = std::chrono::seconds(10);
// Close code of a session whose message stopped arriving.
inline constexpr auto kCloseStalled = websocket::close_code::policy_error;  // 1008

struct SessionLimits {
    std::chrono::steady_clock::duration roomWait = kRoomWait;
    std::chrono::steady_clock::duration sendTime = kSendTime;
    std::chrono::steady_clock::duration messageStall = kMessageStall;
};

// Why reading ended without the connection being closed by its peer.
inline const error_code kNoRoom = net::error::no_buffer_space;      // kRoomWait ran out
inline const error_code kEvicted = net::error::connection_aborted;  // made way for a newcomer
inline const error_code kSendLate = net::error::timed_out;          // kSendTime ran out
inline const error_code kStalled = net::error::network_reset;       // kMessageStall ran out
// The peer closed or reset the connection while the session waited for room.
inline const error_code kPeerGone = net::error::shut_down;

// What the command loop takes from the queue.
struct Received {
    enum class Kind { Text, Binary, Ended } kind;
    std::string data;  // the message, for Text and Binary
    error_code error;  // why reading ended, for Ended
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
  public:
    // `budget` must outlive the session.
    WebSocketSession(WebSocket socket, MessageBudget& budget, SessionLimits limits = {});
    ~WebSocketSession();

    // Starts the reader, which fills the queue until it holds kMaxQueuedMessages.
    void startReading();
    // The next received message in arrival order, or Ended once reading has stopped. The
    // message taken before is then done with.
    net::awaitable<Received> receive();
    // Sends one text frame, counted against the budget while it goes out; an error means the
    // connection is gone (kNoRoom, kEvicted, kSendLate, kPeerGone, or the socket's own error).
    net::awaitable<error_code> sendText(const std::string& text);
    // Ends the connection with a close frame carrying `code`.
    net::awaitable<void> close(websocket::close_code code);
    // Tells the reader that nobody takes messages any more.
    void finish();

    // Whether the reader or a send waits for room in the shared budget.
    bool waitingForRoom() const { return roomWaiters_ > 0; }
    // Whether its command loop waits for a message: no command runs and no reply goes out.
    bool idle() const { return loopWaiting_; }
    // When it last got part of a message or sent a reply, as a count that grows across all
    // sessions: the lowest is the session quiet the longest.
    std::uint64_t lastActivity() const { return lastActivity_; }
    // Makes way for a newcomer: the command loop is given Ended with kEvicted, at once when it
    // waits for a message or for room, and the messages held are given back.
    void evict();

  private:
    enum class Room { Made, Finished, NoRoom, Evicted, PeerGone };

    net::awaitable<void> readMessages();
    // Reads the next part of the message into `message`; a begun message (`begun`) that gets no
    // byte for messageStall ends the connection, and the read, with kStalled.
    net::awaitable<std::size_t> readPart(std::string& message, bool begun, error_code& ec);
    // Closes the connection under a read that waits for a stalled message. Beast can neither
    // cancel that read nor send its close frame without failing the stream for good, so the
    // frame is written here, unless a frame of ours is going out.
    void endStalled();
    // Waits until this session may hold `more` bytes besides what it holds; `wake` is the
    // caller's own timer. Gives up after kRoomWait when `stuck` says that something waits to
    // be read or sent; an idle reader waits on. Ends at once when the peer goes.
    net::awaitable<Room> makeRoom(std::size_t more, net::steady_timer& wake,
                                  const std::function<bool()>& stuck);
    // Counts `bytes` fewer held and gives back what the budget no longer needs to lend.
    void release(std::size_t bytes);
    static net::awaitable<void> sleepUntilWoken(
        net::steady_timer& timer,
        net::steady_timer::time_point until = net::steady_timer::time_point::max());

    WebSocket socket_;
    MessageBudget& budget_;
    SessionLimits limits_;
    std::deque<Received> queue_;
    bool readerEnded_ = false;
    bool finished_ = false;
    bool evicted_ = false;
    bool stalled_ = false;
    bool peerGone_ = false;
    bool sending_ = false;
    bool loopWaiting_ = false;
    int roomWaiters_ = 0;
    std::uint64_t lastActivity_ = 0;
    error_code readError_;
    // Bytes of messages queued, being read, or taken and not yet done with, and of a reply
    // going out.
    std::size_t held_ = 0;
    // The part of held_ (or of room made for reading) taken from the shared budget.
    std::size_t borrowed_ = 0;
    std::size_t takenSize_ = 0;
    // Each side waits on its own timer; the other side wakes it by cancelling the wait.
    net::steady_timer readerWake_;
    net::steady_timer loopWake_;
};

}  // namespace bridge
