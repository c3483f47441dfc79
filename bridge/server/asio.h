// Boost.Asio and Beast as the bridge uses them, with the short names used throughout.
#pragma once

// Asio in Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/server/session_stream.h"

namespace bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using WebSocket = websocket::stream<SessionStream>;

// Errors come back as values: `co_await op(..., withError(ec))`.
inline auto withError(error_code& ec) {
    return net::redirect_error(net::use_awaitable, ec);
}

}  // namespace bridge
