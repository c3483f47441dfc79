// One accepted WebSocket session: its reader, the bounded queue of received messages, sends.
#pragma once

#include <cstddef>
#include <deque>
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
// read, and the one each command loop works on. Reading pauses while it is taken.
inline constexpr std::size_t kMaxWaitingBytes = 64 * 1024 * 1024;
// What each session may hold beyond that shared budget, so that a small command is read even
// while others hold all of it.
inline constexpr std::size_t kSessionAllowance = 64 * 1024;

// What the command loop takes from the queue.
struct Received {
    enum class Kind { Text, Binary, Ended } kind;
    std::string data;  // the message, for Text and Binary
    error_code error;  // why reading ended, for Ended
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
  public:
    // `budget` must outlive the session.
    WebSocketSession(WebSocket socket, MessageBudget& budget);
    ~WebSocketSession();

    // Starts the reader, which fills the queue until it holds kMaxQueuedMessages.
    void startReading();
    // The next received message in arrival order, or Ended once reading has stopped. The
    // message taken before is then done with.
    net::awaitable<Received> receive();
    // Sends one text frame; an error means the connection is gone.
    net::awaitable<error_code> sendText(const std::string& text);
    // Ends the connection with a close frame carrying `code`.
    net::awaitable<void> close(websocket::close_code code);
    // Tells the reader that nobody takes messages any more.
    void finish();

  private:
    net::awaitable<void> readMessages();
    // Waits until this session may hold `more` bytes besides what it holds; false once finished.
    net::awaitable<bool> makeRoom(std::size_t more);
    // Counts `bytes` fewer held and gives back what the budget no longer needs to lend.
    void release(std::size_t bytes);
    static net::awaitable<void> sleepUntilWoken(net::steady_timer& timer);

    WebSocket socket_;
    MessageBudget& budget_;
    std::deque<Received> queue_;
    bool readerEnded_ = false;
    bool finished_ = false;
    error_code readError_;
    // Bytes of messages queued, being read, or taken and not yet done with.
    std::size_t held_ = 0;
    // The part of held_ (or of room made for reading) taken from the shared budget.
    std::size_t borrowed_ = 0;
    std::size_t takenSize_ = 0;
    // Each side waits on its own timer; the other side wakes it by cancelling the wait.
    net::steady_timer readerWake_;
    net::steady_timer loopWake_;
};

}  // namespace bridge
