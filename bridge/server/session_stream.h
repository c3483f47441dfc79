// The TCP stream under a WebSocket session, whose closing waits for the peer's data to end.
#pragma once

// Asio in Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace bridge {

// The longest a closing connection reads and discards what its peer still sends.
inline constexpr auto kTeardownTime = std::chrono::seconds(5);

// Beast 1.74's own teardown closes the socket after the first read that returns data. When the
// peer is still sending (the rest of a message too large to take), its system then resets the
// connection and drops our close frame unread, so the peer never learns why. Closing this
// stream reads and discards until the peer closes its side, for at most kTeardownTime.
class SessionStream : public boost::beast::tcp_stream {
  public:
    using boost::beast::tcp_stream::tcp_stream;
    explicit SessionStream(boost::beast::tcp_stream&& stream)
        : boost::beast::tcp_stream(std::move(stream)) {}
};

namespace detail {

class TeardownOp {
  public:
    TeardownOp(boost::beast::role_type role, SessionStream& stream)
        : role_(role), stream_(stream), buffer_(std::make_unique<std::array<char, 16384>>()) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
        if (!started_) {
            started_ = true;
            boost::system::error_code ignored;
            if (role_ == boost::beast::role_type::server) {
                stream_.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
            }
            stream_.expires_after(kTeardownTime);
        } else if (ec) {
            if (role_ == boost::beast::role_type::client) {
                stream_.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
            }
            stream_.close();
            if (ec == boost::asio::error::eof) ec = {};
            self.complete(ec);
            return;
        }
        stream_.async_read_some(boost::asio::buffer(*buffer_), std::move(self));
    }

  private:
    boost::beast::role_type role_;
    SessionStream& stream_;
    std::unique_ptr<std::array<char, 16384>> buffer_;
    bool started_ = false;
};

}  // namespace detail

// Found by argument-dependent lookup in place of Beast's own.
template <class Handler>
void async_teardown(boost::beast::role_type role, SessionStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        detail::TeardownOp(role, stream), handler, stream);
}

inline void teardown(boost::beast::role_type role, SessionStream& stream,
                     boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, stream.socket(), ec);
}

}  // namespace bridge
