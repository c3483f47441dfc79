#include "bridge/server/peer_hangup.h"

namespace bridge {

// Nothing to watch: see the header. A reset alone would show through FD_CLOSE, but
// WSAEventSelect would also put the socket that Asio drives into non-blocking mode for good.
struct PeerHangup::Watch {};

PeerHangup::PeerHangup(tcp::socket&, std::function<void()>) {}

PeerHangup::~PeerHangup() = default;

}  // namespace bridge
