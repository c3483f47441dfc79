#include <gtest/gtest.h>

#include "bridge/server/loopback.h"

namespace {

using bridge::loopbackEndpoints;
using bridge::tcp;
namespace net = bridge::net;

// Every endpoint uses port 9090, the same as the port argument, so comparisons come down to the
// addresses.
tcp::endpoint at(const char* address) {
    return {net::ip::make_address(address), 9090};
}

TEST(LoopbackEndpoints, KeepsOnlyLoopbackAddressesOnce) {
    auto endpoints = loopbackEndpoints(
        {at("192.168.1.5"), at("127.0.0.1"), at("::1"), at("127.0.0.1"), at("10.0.0.1")},
        "localhost", 9090);
    EXPECT_EQ(endpoints, (std::vector<tcp::endpoint>{at("127.0.0.1"), at("::1")}));
}

TEST(LoopbackEndpoints, LocalhostIsLoopbackEvenWhenTheResolverDoesNotKnowIt) {
    EXPECT_EQ(loopbackEndpoints({}, "localhost", 9090),
              (std::vector<tcp::endpoint>{at("127.0.0.1"), at("::1")}));
    EXPECT_EQ(loopbackEndpoints({at("192.168.1.5")}, "localhost", 9090),
              (std::vector<tcp::endpoint>{at("127.0.0.1"), at("::1")}));
}

TEST(LoopbackEndpoints, AnotherHostWithoutLoopbackAddressesGivesNothing) {
    EXPECT_TRUE(loopbackEndpoints({at("192.168.1.5")}, "qorvex.example", 9090).empty());
    EXPECT_TRUE(loopbackEndpoints({}, "qorvex.example", 9090).empty());
}

}  // namespace
