#include "bridge/server/loopback.h"

#include <algorithm>

namespace bridge {

std::vector<tcp::endpoint> loopbackEndpoints(const std::vector<tcp::endpoint>& resolved,
                                             const std::string& host, unsigned short port) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& endpoint : resolved) {
        if (!endpoint.address().is_loopback()) continue;  // never serve beyond this computer
        // Duplicates are dropped so no address gets a second acceptor.
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end()) continue;
        endpoints.push_back(endpoint);
    }
    // A non-loopback host, such as a LAN address, yields an empty list.
    if (endpoints.empty() && host == "localhost") {
        endpoints.emplace_back(net::ip::address_v4::loopback(), port);
        endpoints.emplace_back(net::ip::address_v6::loopback(), port);
    }
    return endpoints;
}

}  // namespace bridge
