/*
 * Checks parseOptions on serial command lines: -serial and -sercfg in either order, a bare baud
 * rate or a comma list, and -help. Every refused line must throw UsageError.
 */
#include "tools/terminal/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using terminal::parseOptions;
using terminal::UsageError;

TEST(TerminalOptions, TakesPuttysSerialFormsInAnyOrder) {
    auto options = parseOptions({"-serial", "COM7", "-sercfg", "115200"});
    EXPECT_EQ(options.port, "COM7");
    EXPECT_EQ(options.baudRate, 115200u);
    // A bare baud rate leaves flow control at 'N'.
    EXPECT_EQ(options.flow, 'N');

    // The baud rate is found even when it is the last field; 'R' becomes flow 'R', which
    // serialSettings turns into rtsCts.
    options = parseOptions({"-sercfg", "R,1,n,8,9600", "-serial", "/dev/ttyACM0"});
    EXPECT_EQ(options.port, "/dev/ttyACM0");
    EXPECT_EQ(options.baudRate, 9600u);
    EXPECT_EQ(options.flow, 'R');
    auto settings = options.serialSettings();
    EXPECT_TRUE(settings.exclusive);
    EXPECT_TRUE(settings.rtsCts);
    EXPECT_FALSE(settings.dtr.has_value());  // opening leaves the lines as they are

    EXPECT_TRUE(parseOptions({"-help"}).help);
}

TEST(TerminalOptions, RefusesWhatItCannotDoWithAMessageNamingIt) {
    // Refused lines: no arguments, -serial without a port, an unsupported connection option, a
    // -sercfg field it cannot parse or does not support, an empty field, and a port without
    // -serial.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"-serial"},
        {"-serial", "COM7", "-ssh"},
        {"-serial", "COM7", "-sercfg", "fast"},
        {"-serial", "COM7", "-sercfg", "115200,7"},
        {"-serial", "COM7", "-sercfg", "115200,e"},
        {"-serial", "COM7", "-sercfg", "115200,2"},
        {"-serial", "COM7", "-sercfg", "115200,X"},
        {"-serial", "COM7", "-sercfg", "115200,,8"},
        {"COM7"},
    };
    for (const auto& arguments : refused) {
        std::string shown;
        for (const auto& a : arguments) shown += a + " ";
        EXPECT_THROW(parseOptions(arguments), UsageError) << shown;
    }
    // The message for an unsupported option must name that option.
    try {
        parseOptions({"-serial", "COM7", "-telnet"});
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("-telnet"), std::string::npos);
    }
}

}  // namespace
