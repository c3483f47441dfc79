// Which serial ports open with DTR and RTS lowered.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/line_rule.h"

namespace {

TEST(LineRule, LowersTheLinesUnlessTheSystemsOwnDriverServesThePort) {
    // (name, path, manufacturer) as the system lists them; the first match counts.
    const std::vector<std::array<const char*, 3>> listed = {
        {"COM3", "COM3", "Microsoft"}, {"COM5", "COM5", "wch.cn"},          {"COM7", "COM7", ""},
        {"COM5", "COM5", "Microsoft"}, {"ttyUSB0", "/dev/ttyUSB0", "FTDI"},
    };
    std::vector<platform::PortRecord> ports;
    for (const auto& [name, path, manufacturer] : listed) {
        platform::PortRecord port;
        port.name = name;
        port.path = path;
        port.manufacturer = manufacturer;
        ports.push_back(port);
    }
    struct Case {
        const char* device;
        bool lowered;
    };
    for (const Case c :
         {Case{"COM3", false}, Case{"COM5", true}, Case{"COM7", true}, Case{"COM9", false},
          Case{"/dev/ttyUSB0", true}, Case{"microsoft", false}}) {
        EXPECT_EQ(platform::lowersLinesOnOpen(c.device, ports), c.lowered) << c.device;
    }
}

}  // namespace
