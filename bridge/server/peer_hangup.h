// Watches a connected TCP socket for its peer's end, seen even behind bytes not yet read.
//
// A session that waits for room in the message budget reads nothing, so a read cannot tell it
// that its peer has gone: the end lies behind the bytes the peer sent last. This asks the
// system instead. Used on the socket's own thread; one watch per wait.
//
// Linux: the socket's peer-hang-up state (EPOLLRDHUP), which shows a close or a reset at once
// whatever waits unread. What Windows documents for a peer's close (a readable socket,
// FD_CLOSE) comes only once the bytes before it have been read, so there the watch never fires
// and such a session ends when its wait for room runs out.
#pragma once

#include <functional>
#include <memory>

#include "bridge/server/asio.h"

namespace bridge {

class PeerHangup {
  public:
    // Starts watching `socket`, which must stay open while the watch lives. `seen` is called
    // once, on the socket's executor, when the peer has closed or reset the connection; never
    // after the watch is destroyed. Without the descriptors to watch with, it never is.
    PeerHangup(tcp::socket& socket, std::function<void()> seen);
    ~PeerHangup();
    PeerHangup(const PeerHangup&) = delete;
    PeerHangup& operator=(const PeerHangup&) = delete;

  private:
    struct Watch;
    std::shared_ptr<Watch> watch_;
};

}  // namespace bridge
