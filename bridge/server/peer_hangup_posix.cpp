#include "bridge/server/peer_hangup.h"

#include <sys/epoll.h>

namespace bridge {

// An epoll set holding only the socket's hang-up events: it becomes readable when the peer has
// gone, and the server's own event loop waits on it like on any descriptor.
struct PeerHangup::Watch {
    explicit Watch(const net::any_io_executor& executor) : events(executor) {}
    net::posix::stream_descriptor events;
    std::function<void()> seen;
};

PeerHangup::PeerHangup(tcp::socket& socket, std::function<void()> seen)
    : watch_(std::make_shared<Watch>(socket.get_executor())) {
    // Out of descriptors, the session simply goes unwatched: its wait for room still ends.
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return;
    error_code ec;
    watch_->events.assign(set, ec);
    epoll_event hangUp{};
    hangUp.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR, a reset, come always
    if (ec || ::epoll_ctl(set, EPOLL_CTL_ADD, socket.native_handle(), &hangUp) != 0) return;
    watch_->seen = std::move(seen);
    // The handler must not own the watch: a handler destroyed with the event loop would then
    // destroy the descriptor while the loop's reactor destroys its operations.
    watch_->events.async_wait(net::posix::descriptor_base::wait_read,
                              [weak = std::weak_ptr<Watch>(watch_)](error_code ec) {
                                  auto watch = weak.lock();
                                  if (!ec && watch && watch->seen) watch->seen();
                              });
}

PeerHangup::~PeerHangup() {
    watch_->seen = nullptr;
    error_code ignored;
    watch_->events.close(ignored);
}

}  // namespace bridge
