// One accepted WebSocket session: its reader, the bounded queue of received messages, sends.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "bridge/asio.h"

namespace bridge {

// At most this many received messages wait for the command loop; then reading pauses.
inline constexpr std::size_t kMaxQueuedMessages = 5;
// The largest message accepted; a whole program travels in one `run` message.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// What the command loop takes from the queue.
struct Received {
    enum class Kind { Text, Binary, Ended } kind;
    std::string data;  // the message, for Text and Binary
    error_code error;  // why reading ended, for Ended
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
  public:
    explicit WebSocketSession(WebSocket socket);

    // Starts the reader, which fills the queue until it holds kMaxQueuedMessages.
    void startReading();
    // The next received message in arrival order, or Ended once reading has stopped.
    net::awaitable<Received> receive();
    // Sends one text frame; an error means the connection is gone.
    net::awaitable<error_code> sendText(const std::string& text);
    // Ends the connection with a close frame carrying `code`.
    net::awaitable<void> close(websocket::close_code code);
    // Tells the reader that nobody takes messages any more.
    void finish();

  private:
    net::awaitable<void> readMessages();
    static net::awaitable<void> sleepUntilWoken(net::steady_timer& timer);

    WebSocket socket_;
    std::deque<Received> queue_;
    bool readerEnded_ = false;
    bool finished_ = false;
    error_code readError_;
    // Each side waits on its own timer; the other side wakes it by cancelling the wait.
    net::steady_timer readerWake_;
    net::steady_timer loopWake_;
};

}  // namespace bridge
