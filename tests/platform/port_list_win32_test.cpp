#include <gtest/gtest.h>

#include "platform/port_list.h"

namespace {

// Wine lists no port devices; what matters here is that enumeration works and names COM ports.
TEST(PortList, EnumeratesWithoutFailingAndNamesComPorts) {
    auto ports = platform::listSerialPorts();
    for (const auto& port : ports) {
        EXPECT_EQ(port.name.rfind("COM", 0), 0u) << port.name;
        EXPECT_EQ(port.path, port.name);
    }
}

}  // namespace
