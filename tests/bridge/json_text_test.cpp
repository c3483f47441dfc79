#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bridge/server/json_text.h"
#include "bridge/server/messages.h"

namespace bridge {
namespace {

struct TextCase {
    const char* input;  // JSON as read
    const char* written;
};

// Test names show the case's text, shortened and with odd characters as '?'.
void PrintTo(const TextCase& c, std::ostream* os) {
    std::string text = c.input;
    // Names longer than 24 characters are cut to 24 plus "...". Every byte outside printable
    // ASCII, space included, then becomes '?'.
    if (text.size() > 24) text = text.substr(0, 24) + "...";
    for (char& ch : text)
        if (ch < 0x21 || ch > 0x7e) ch = '?';
    *os << text;
}

class JsonTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonTextTest, WritesSeparatorsAndAsciiEscapes) {
    EXPECT_EQ(toJsonText(Json::parse(GetParam().input)), GetParam().written);
}

// Key order is kept as read ("b" before "a"), empty containers stay compact, and the largest
// 64-bit unsigned number is written exactly.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonTextTest,
    ::testing::Values(
        TextCase{R"({"b":1,"a":[1,2,{"c":null}]})", R"({"b": 1, "a": [1, 2, {"c": null}]})"},
        TextCase{R"([])", R"([])"}, TextCase{R"({})", R"({})"},
        TextCase{R"("USB 串行设备")", R"("USB \u4e32\u884c\u8bbe\u5907")"},
        TextCase{"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
        TextCase{R"({"é":"tab\tquote\"back\\"})", R"({"\u00e9": "tab\tquote\"back\\"})"},
        TextCase{R"([true,false,-3,2.5,18446744073709551615])",
                 R"([true, false, -3, 2.5, 18446744073709551615])"}));

TEST(JsonTextLengthTest, MatchesTheWrittenText) {
    // Built with explicit lengths so the control bytes and the trailing NUL stay in the strings.
    // Each case must need escapes or multi-byte handling, and the length has to be counted without
    // writing the text.
    for (const std::string& text : std::vector<std::string>{
             "", "plain", "tab\tquote\"back\\/", std::string("\x01\x1f\x7f", 3),
             std::string("nul\0", 4), "\xC3\xA9\xE4\xB8\xB2\xF0\x9F\x98\x80"}) {
        EXPECT_EQ(jsonTextLength(text), toJsonText(Json(text)).size()) << text;
    }
}

// A reply echoes `device` and `port` as written, up to kMaxEchoBytes each.
TEST(CommandMessageTest, EchoesUpToTheLimit) {
    // Written with its two quotes, this string takes exactly `kMaxEchoBytes`, so one more 'x'
    // crosses the limit.
    const std::string atLimit(kMaxEchoBytes - 2, 'x');  // with its quotes
    auto message =
        parseCommand(R"({"cmd":"x","device":")" + atLimit + R"(","port":")" + atLimit + R"("})");
    EXPECT_EQ(toJsonText(message.device), '"' + atLimit + '"');
    EXPECT_EQ(toJsonText(message.portEcho), '"' + atLimit + '"');
    // `text` gives the string without its quotes.
    EXPECT_EQ(message.text("port"), atLimit);
    EXPECT_THROW(parseCommand(R"({"cmd":"x","device":")" + atLimit + R"(x"})"), OversizedEcho);
    EXPECT_THROW(parseCommand(R"({"cmd":"x","device":1,"port":")" + atLimit + R"(x"})"),
                 OversizedEcho);
    // An unknown command's reply echoes its `cmd`; 0x7F takes six bytes there.
    EXPECT_EQ(parseCommand(R"({"cmd":")" + atLimit + R"(","device":1})").cmd, atLimit);
    // The limit applies to the escaped form. With a limit of 600, 101 such bytes would write 606
    // bytes, though the raw string holds only 101.
    EXPECT_THROW(parseCommand(R"({"cmd":")" + std::string(kMaxEchoBytes / 6 + 1, '\x7f') +
                              R"(","device":1})"),
                 OversizedEcho);
    // Other members are neither kept nor limited.
    EXPECT_NO_THROW(parseCommand(R"({"cmd":"x","device":1,"pad":")" + atLimit + atLimit + R"("})"));
}

struct EchoCase {
    const char* message;
    const char* device;  // as a reply writes it
    const char* port;
};

class CommandEchoTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(CommandEchoTest, WritesDeviceAndPortAsRepliesDo) {
    auto message = parseCommand(GetParam().message);
    EXPECT_EQ(toJsonText(message.device), GetParam().device);
    EXPECT_EQ(toJsonText(message.portEcho), GetParam().port);
}

// Nested values keep their order. A repeated top-level "device" takes its last value, and numbers
// are written in the parser's form (-0.0025). Digits too large for 64 bits are written as read. A
// missing port echoes as null, and "cmd" or "device" inside nested objects do not count as the
// top-level members.
INSTANTIATE_TEST_SUITE_P(
    Values, CommandEchoTest,
    ::testing::Values(
        EchoCase{R"({"cmd":"x","device":{"a":[1,{"b":null},[]],"c":{}},"port":[true]})",
                 R"({"a": [1, {"b": null}, []], "c": {}})", "[true]"},
        EchoCase{R"({"device":"old","cmd":"x","device":-2.5e-3,"port":"COM3"})", "-0.0025",
                 R"("COM3")"},
        EchoCase{R"({"cmd":"x","device":[123456789012345678901234567890,"\u00e9"]})",
                 R"([123456789012345678901234567890, "\u00e9"])", "null"},
        EchoCase{R"({"port":{"cmd":"y","device":2},"cmd":"x","device":{"port":3}})",
                 R"({"port": 3})", R"({"cmd": "y", "device": 2})"}));

struct ParseErrorCase {
    std::string message;
    std::string report;  // the whole report of the MalformedMessage
};

// The parser quotes the token it stopped at, which can be most of the message.
TEST(CommandMessageTest, QuotesOnlyTheStartOfALongToken) {
    // The 2000-digit number overflows, and the report quotes only its first `kMaxQuotedToken`
    // bytes followed by "...". The short overflowing exponent is quoted whole.
    const std::string digits(2000, '7');
    const std::string text = std::string(40, 'a') + "\xC3\xA9";
    const ParseErrorCase cases[] = {
        {R"({"cmd":"x","device":)" + digits + "}",
         "not JSON: [json.exception.out_of_range.406] number overflow parsing '" +
             digits.substr(0, kMaxQuotedToken) + "...'"},
        {R"({"cmd":"x","device":-1e99999})",
         "not JSON: [json.exception.out_of_range.406] number overflow parsing '-1e99999'"},
        // Cut before a character rather than inside it.
        {R"({"cmd":"x","device":")" + std::string(30, 'a') + "\xC3\xA9" + text + R"(\q"})",
         "not JSON: [json.exception.parse_error.101] parse error at line 1, column 97: syntax "
         "error while parsing value - invalid string: forbidden character after backslash; last "
         "read: '\"" +
             std::string(30, 'a') + "...'"},
    };
    for (const auto& c : cases) {
        // A message that parses counts as a failure. Any exception other than `MalformedMessage`
        // escapes and fails the test through the framework.
        try {
            parseCommand(c.message);
            ADD_FAILURE() << "parsed: " << c.message.substr(0, 40);
        } catch (const MalformedMessage& e) {
            EXPECT_EQ(e.what(), c.report);
        }
    }
}

// The reply's keys come in the order OS, device, cmd, port, msg, while the device's own keys keep
// their order (z before a).
TEST(ReplyTest, HasExactlyTheFiveKeysInOrder) {
    Json reply = makeReply("Linux", Json::parse(R"({"z":1,"a":2})"), "getPort",
                           Json::array({"ttyUSB0"}), "success");
    EXPECT_EQ(toJsonText(reply), R"({"OS": "Linux", "device": {"z": 1, "a": 2}, "cmd": "getPort", )"
                                 R"("port": ["ttyUSB0"], "msg": "success"})");
}

}  // namespace
}  // namespace bridge
