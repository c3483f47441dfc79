// Which addresses the command server listens on: the loopback ones, and only those.
#pragma once

#include <string>
#include <vector>

#include "bridge/server/asio.h"

namespace bridge {

// The loopback addresses among `resolved` (what `host` resolved to), each once, in order.
// "localhost" names 127.0.0.1 and ::1 even where the resolver does not know it.
std::vector<tcp::endpoint> loopbackEndpoints(const std::vector<tcp::endpoint>& resolved,
                                             const std::string& host, unsigned short port);

}  // namespace bridge
