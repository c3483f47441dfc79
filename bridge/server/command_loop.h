// The command loop of one connection: take a message, run its command, send the reply.
#pragma once

#include <memory>
#include <string>

#include "bridge/commands/hardware.h"
#include "bridge/server/asio.h"
#include "bridge/server/websocket_session.h"

namespace bridge {

// Close codes of a connection ended without a reply.
inline constexpr auto kCloseBinary = websocket::close_code::unknown_data;          // 1003
inline constexpr auto kCloseMalformed = websocket::close_code::bad_payload;        // 1007
inline constexpr auto kCloseTooBig = websocket::close_code::too_big;               // 1009
inline constexpr auto kCloseUnanswerable = websocket::close_code::internal_error;  // 1011
// Close code of a session that waited too long for room in the message budget, or made way for
// a newcomer at the connection cap.
inline constexpr auto kCloseNoRoom = websocket::close_code::try_again_later;  // 1013
// A session whose message stopped arriving is closed with kCloseStalled (1008).

// Serves `session` until it closes or a message cannot be handled. Commands run on this
// thread without giving way; only waiting for a message or sending one lets others run.
// The request path is not looked at: every path is served alike.
net::awaitable<void> websocket_handler(std::shared_ptr<WebSocketSession> session,
                                       const std::string& path, const HardWare& link);

}  // namespace bridge
