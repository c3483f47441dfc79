/*
 * Runs the command server end to end over loopback. Each test starts a server through the fixture,
 * connects WebSocket or raw TCP clients, and checks several things: replies byte for byte, the
 * console and standard-error lines, close codes for malformed messages, Host and Origin checks on
 * the handshake, the connection cap with its eviction of idle sockets, and how the server behaves
 * when a client does not read. Port lists come from a Linux HardWare whose enumeration returns
 * fixed records, and its board tool throws if it is ever reached.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <ostream>
#include <thread>

#include <cstdlib>

#include "bridge/server/command_loop.h"
#include "bridge/server/console_excerpt.h"
#include "bridge/server/handshake.h"
#include "bridge/server/messages.h"
#include "bridge/server/server.h"
#include "bridge/server/websocket_session.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/support/eventually.h"

namespace bridge {
namespace {

using testing::samplePorts;
using testing::WsClient;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

class CommandServerTest : public testing::ServerTest {};

// The reply keeps the key order OS, device, cmd, port, msg. The console prints a VID and PID line
// for each port, and "None" where an id is absent. Waiting for "Connection closed" first makes
// sure every line has arrived before they are compared.
TEST_F(CommandServerTest, AnswersGetPortByteForByteWithItsConsoleLines) {
    startServer(linuxWithPorts(samplePorts()));
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    const std::string message = R"({"cmd": "getPort", "device": "ESP32C3"})";
    const std::string reply = R"({"OS": "Linux", "device": "ESP32C3", "cmd": "getPort", )"
                              R"("port": ["ttyUSB0", "ttyACM0", "ttyS0"], "msg": "success"})";
    ASSERT_TRUE(client.sendText(message));
    EXPECT_EQ(client.readText(), reply);
    client.close();
    ASSERT_TRUE(console.waitForLine("Connection closed"));
    EXPECT_EQ(console.lines(),
              (Strings{"Received message: " + message, "getPort", "VID: 6790", "PID: 29987",
                       "VID: 12346", "PID: 4097", "VID: None", "PID: None", "找到的设备：",
                       "Sent response: " + reply, "Connection closed"}));
}

// The console shows the start of a long message or reply and how much it left out.
TEST_F(CommandServerTest, PrintsOnlyTheStartOfLongMessagesAndReplies) {
    // A 100 KiB port name makes the reply, and not only the message, longer than the console
    // limit.
    const std::string longName(100 * 1024, 'p');
    startServer(linuxWithPorts({{longName, "/dev/null", "", "", {}, {}}}));
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    const std::string message =
        R"({"cmd":"getPort","device":1,"pad":")" + std::string(200 * 1024, '#') + R"("})";
    ASSERT_TRUE(client.sendText(message));
    const std::string reply = client.readText();
    // Waiting for the reply's line first ensures that both the first and the last captured lines
    // exist.
    ASSERT_TRUE(console.waitForText("Sent response: "));
    // Builds the expected cut form. A text that is kMaxConsoleBytes + 5 bytes long shows its first
    // kMaxConsoleBytes bytes followed by "... (5 more bytes)".
    const auto shown = [](const std::string& text) {
        return text.substr(0, kMaxConsoleBytes) + "... (" +
               std::to_string(text.size() - kMaxConsoleBytes) + " more bytes)";
    };
    const auto lines = console.lines();
    EXPECT_EQ(lines.front(), "Received message: " + shown(message));
    EXPECT_EQ(lines.back(), "Sent response: " + shown(reply));
}

// A name the system gives in another encoding still reaches the page, its odd bytes replaced.
TEST_F(CommandServerTest, AnswersWithPortNamesThatAreNotUtf8) {
    startServer(
        linuxWithPorts({{"tty\xff\xfe"
                         "A",
                         "/dev/tty\xff\xfe"
                         "A",
                         "", "", 1, 2}}));
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    ASSERT_TRUE(client.sendText(R"({"cmd": "getPort", "device": 1})"));
    EXPECT_EQ(client.readText(), R"({"OS": "Linux", "device": 1, "cmd": "getPort", )"
                                 R"("port": ["tty\ufffd\ufffdA"], "msg": "success"})");
}

TEST_F(CommandServerTest, AnswersCommandsSentWithoutWaitingInOrder) {
    startServer(linuxWithPorts({}));
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    // All eight messages are sent before any reply is read, so the replies must come back in
    // order. They show that device values of any JSON shape are echoed with their key order and
    // number text kept. The extra keys of the second message are not echoed, and non-ASCII text is
    // escaped. An unknown cmd gets "port": null, while flash echoes its own port.
    const Strings messages = {
        R"({"cmd":"getPort","device":7})",
        R"({"cmd":"getPort","device":{"b":[1,"板"],"a":null},"port":"x","extra":1})",
        R"({"cmd":"getPort","device":null})",
        R"({"cmd":"flash","device":"d","port":"COM3"})",
        R"({"cmd":"nothing","device":"d"})",
        R"({"cmd":"getPort","device":-2.5e-3})",
        R"({"cmd":"getPort","device":"\ud83d\ude00"})",
        R"({"cmd":"getPort","device":[123456789012345678901234567890,-99999999999999999999,)"
        R"(18446744073709551615,1.5]})",
    };
    for (const auto& message : messages) ASSERT_TRUE(client.sendText(message));
    // With no ports to list, getPort answers with an empty list and "err".
    const std::string none = R"(, "cmd": "getPort", "port": [], "msg": "err"})";
    const Strings replies = {
        R"({"OS": "Linux", "device": 7)" + none,
        R"({"OS": "Linux", "device": {"b": [1, "\u677f"], "a": null})" + none,
        R"({"OS": "Linux", "device": null)" + none,
        R"({"OS": "Linux", "device": "d", "cmd": "flash", "port": "COM3", "msg": "err"})",
        R"({"OS": "Linux", "device": "d", "cmd": "nothing", "port": null, "msg": "err"})",
        R"({"OS": "Linux", "device": -0.0025)" + none,
        R"({"OS": "Linux", "device": "\ud83d\ude00")" + none,
        R"({"OS": "Linux", "device": [123456789012345678901234567890, -99999999999999999999, )"
        R"(18446744073709551615, 1.5])" +
            none,
    };
    for (const auto& reply : replies) EXPECT_EQ(client.readText(), reply);
    // The connection is still open after the unknown commands.
    ASSERT_TRUE(client.sendText(messages[0]));
    EXPECT_EQ(client.readText(), replies[0]);
}

// Each value of closeCode is a WebSocket close status: 1003 means unsupported data, 1007 an
// invalid payload, and 1009 a message that is too big.
struct MalformedCase {
    const char* name;
    std::string frame;
    bool binary;
    unsigned closeCode;
    std::string reason;  // found in the line on standard error
};

// Test names show the case's name, not its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

// The string is reserved once because the tests build echoes of more than a mebibyte.
std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

class MalformedMessageTest : public testing::ServerTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedMessageTest, EndsOnlyItsOwnConnectionWithoutReply) {
    startServer(linuxWithPorts({}));
    WsClient bystander, victim;
    // The bystander connects before the faulty message, and the newcomer after it. Together they
    // show that only the victim's connection ends and that the server keeps accepting.
    ASSERT_TRUE(bystander.connect(port).accepted);
    ASSERT_TRUE(victim.connect(port).accepted);
    const auto& c = GetParam();
    ASSERT_TRUE(c.binary ? victim.sendBinary(c.frame) : victim.sendText(c.frame));
    auto result = victim.read();
    // The streamed text is evaluated only when the expectation fails, that is, only when a text
    // did arrive.
    EXPECT_FALSE(result.text.has_value()) << *result.text;
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.closeCode, c.closeCode);
    EXPECT_TRUE(errors.waitForText(c.reason)) << c.reason;

    ASSERT_TRUE(bystander.sendText(R"({"cmd":"getPort","device":1})"));
    // The server has no ports, so the bystander's getPort is answered with "err".
    EXPECT_NE(bystander.readText().find(R"("msg": "err")"), std::string::npos);
    WsClient newcomer;
    ASSERT_TRUE(newcomer.connect(port).accepted);
    ASSERT_TRUE(newcomer.sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_FALSE(newcomer.readText().empty());
}

// Parse failures close with 1007 and give the parser's report. The column numbers follow from the
// frames. In the key case, '{' and '"' are columns 1 and 2, the a's run to 100002, then come the
// closing quote, a space, and x at 100005. In the escape case, the 43-byte prefix ends with the
// opening quote, the a's reach 100043, the backslash is 100044 and q is 100045. Quoted tokens are
// cut to their first 32 bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedMessageTest,
    ::testing::Values(
        MalformedCase{"Binary", R"({"cmd":"getPort","device":1})", true, 1003,
                      "Connection ended without a reply: binary message"},
        MalformedCase{"NotJson", "getPort", false, 1007,
                      "Connection ended without a reply: not JSON"},
        MalformedCase{
            "NumberBeyondDouble", R"({"cmd":"getPort","device":1e999999})", false, 1007,
            "Connection ended without a reply: not JSON: [json.exception.out_of_range.406]"},
        // Reports of long tokens quote their start only (and are found without the library's
        // copies of the token).
        MalformedCase{"LongKeyThenSyntaxError", "{\"" + std::string(100000, 'a') + "\" x", false,
                      1007,
                      "Connection ended without a reply: not JSON: "
                      "[json.exception.parse_error.101] parse error at line 1, column 100005: "
                      "syntax error while parsing object separator - invalid literal; last read: "
                      "'\"" +
                          std::string(31, 'a') + "...'; expected ':'"},
        MalformedCase{
            "LongStringWithBadEscape",
            R"({"cmd":"run","device":1,"port":"p","file":")" + std::string(100000, 'a') + R"(\q"})",
            false, 1007,
            "Connection ended without a reply: not JSON: "
            "[json.exception.parse_error.101] parse error at line 1, column 100045: "
            "syntax error while parsing value - invalid string: forbidden character "
            "after backslash; last read: '\"" +
                std::string(31, 'a') + "...'"},
        MalformedCase{"LongNumberBeyondDouble",
                      R"({"cmd":"getPort","device":)" + std::string(100000, '7') + "}", false, 1007,
                      "Connection ended without a reply: not JSON: "
                      "[json.exception.out_of_range.406] number overflow parsing '" +
                          std::string(32, '7') + "...'"},
        MalformedCase{"NotAnObject", R"(["getPort"])", false, 1007,
                      "Connection ended without a reply: not a JSON object"},
        MalformedCase{"NoCmd", R"({"device":1})", false, 1007,
                      "Connection ended without a reply: missing \"cmd\""},
        MalformedCase{"NoDevice", R"({"cmd":"getPort"})", false, 1007,
                      "Connection ended without a reply: missing \"device\""},
        MalformedCase{"CmdNotAString", R"({"cmd":1,"device":1})", false, 1007,
                      "Connection ended without a reply: \"cmd\" is not a string"},
        MalformedCase{"NotUtf8", "{\"cmd\":\"getPort\",\"device\":\"\xff\"}", false, 1007,
                      "Connection ended: The WebSocket frame payload was not valid utf8"},
        MalformedCase{"BurnWithoutBaud", R"({"cmd":"burn","device":1,"port":"p"})", false, 1007,
                      "Connection ended without a reply: missing \"baud\""},
        MalformedCase{"BurnPortNotAString", R"({"cmd":"burn","device":1,"port":3,"baud":"1"})",
                      false, 1007, "Connection ended without a reply: \"port\" is not a string"},
        MalformedCase{"RunWithoutFile", R"({"cmd":"run","device":1,"port":"p"})", false, 1007,
                      "Connection ended without a reply: missing \"file\""},
        MalformedCase{"RunFileNotAString", R"({"cmd":"run","device":1,"port":"p","file":[]})",
                      false, 1007, "Connection ended without a reply: \"file\" is not a string"},
        MalformedCase{"TooBig", std::string(kMaxMessageBytes + 1, ' '), false, 1009,
                      "Connection ended: message larger than 16777216 bytes"},
        // Replies echo `device` and `port`: a message whose echo would be several times its
        // size ends without one.
        MalformedCase{"DeviceEchoTooLarge",
                      R"({"cmd":"x","device":[0)" + repeat(",0", 600 * 1024) + "]}", false, 1009,
                      "Connection ended without a reply: \"device\" takes more than 65536 bytes "
                      "in a reply"},
        MalformedCase{
            "CmdEchoTooLarge",
            R"({"cmd":")" + std::string(kMaxEchoBytes / 6 + 1, '\x7f') + R"(","device":1})", false,
            1009,
            "Connection ended without a reply: \"cmd\" takes more than 65536 bytes in a "
            "reply"},
        MalformedCase{
            "PortEchoTooLarge",
            R"({"cmd":"x","device":1,"port":")" + repeat("\xF0\x9F\x98\x80", 8 * 1024) + R"("})",
            false, 1009,
            "Connection ended without a reply: \"port\" takes more than 65536 bytes in "
            "a reply"},
        MalformedCase{"DeeplyNested",
                      R"({"cmd":"getPort","device":)" + std::string(1000000, '[') +
                          std::string(1000000, ']') + "}",
                      false, 1007, "Connection ended without a reply: nested deeper than 1000"}),
    [](const auto& info) { return info.param.name; });

// Nesting up to the limit is echoed; one level more ends the connection, as a far deeper one
// must without bringing the server down.
TEST_F(CommandServerTest, EchoesNestingUpToTheLimit) {
    startServer(linuxWithPorts({}));
    // With kMaxNesting at 1000, 999 brackets inside the outer object reach the limit exactly. The
    // extra [ ] in the second message goes one level past it.
    const std::size_t levels = kMaxNesting - 1;  // inside the message's own object
    const std::string device = std::string(levels, '[') + std::string(levels, ']');
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    ASSERT_TRUE(client.sendText(R"({"cmd":"nothing","device":)" + device + "}"));
    EXPECT_EQ(client.readText(), R"({"OS": "Linux", "device": )" + device +
                                     R"(, "cmd": "nothing", "port": null, "msg": "err"})");
    ASSERT_TRUE(client.sendText(R"({"cmd":"nothing","device":[)" + device + "]}"));
    auto result = client.read();
    EXPECT_FALSE(result.text.has_value());
    EXPECT_EQ(result.closeCode, 1007u);
}

TEST_F(CommandServerTest, ServesEveryRequestPath) {
    startServer(linuxWithPorts({}));
    // Every target is served, including one with a query and a fragment.
    for (const char* target : {"/", "/ws", "/a/b?c=d#e"}) {
        WsClient client;
        ASSERT_TRUE(client.connect(port, target).accepted) << target;
        ASSERT_TRUE(client.sendText(R"({"cmd":"getPort","device":1})"));
        EXPECT_FALSE(client.readText().empty()) << target;
    }
}

struct HandshakeCase {
    const char* name;
    // Only the first '%' is replaced.
    std::string host;  // "%" stands for the server's port
    std::optional<std::string> origin;
    bool accepted;
};

// Test names show the case's name, not its bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

class HandshakeTest : public testing::ServerTest,
                      public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, ServesOnlyLoopbackHostsAndAllowedOrigins) {
    // The allowed origins are matched exactly. OriginPrefix shows that a longer string starting
    // with an allowed origin is refused, and NullOrigin shows that the literal "null" is refused
    // too.
    startServer(linuxWithPorts({}), "127.0.0.1", {"https://page.example", "http://localhost:8080"});
    auto c = GetParam();
    if (auto at = c.host.find('%'); at != std::string::npos)
        c.host.replace(at, 1, std::to_string(port));
    WsClient client;
    auto result = client.connect(port, "/", c.host, c.origin);
    EXPECT_EQ(result.accepted, c.accepted);
    if (c.accepted) {
        ASSERT_TRUE(client.sendText(R"({"cmd":"getPort","device":1})"));
        EXPECT_FALSE(client.readText().empty());
    } else {
        EXPECT_EQ(result.status, 403u);
    }
    // The refusal line is checked only for cases that carry an origin.
    if (!c.accepted && c.origin) {
        EXPECT_TRUE(console.waitForLine("Refused connection from origin: " + *c.origin));
    }
}

// BareLocalhost shows that Host is compared without regard to case and may leave out the port.
// OtherPort shows that a loopback name with a different port is refused, and LookAlike that a name
// which only begins with localhost is refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, HandshakeTest,
    ::testing::Values(HandshakeCase{"Localhost", "localhost:%", std::nullopt, true},
                      HandshakeCase{"BareLocalhost", "LocalHost", std::nullopt, true},
                      HandshakeCase{"Ipv4", "127.0.0.1:%", std::nullopt, true},
                      HandshakeCase{"Ipv6", "[::1]:%", std::nullopt, true},
                      HandshakeCase{"AllowedOrigin", "localhost:%", "https://page.example", true},
                      HandshakeCase{"SecondOrigin", "localhost:%", "http://localhost:8080", true},
                      HandshakeCase{"ReboundName", "evil.example:%", std::nullopt, false},
                      HandshakeCase{"OtherPort", "localhost:1", std::nullopt, false},
                      HandshakeCase{"LookAlike", "localhost.evil.example", std::nullopt, false},
                      HandshakeCase{"ForeignOrigin", "localhost:%", "https://evil.example", false},
                      HandshakeCase{"NullOrigin", "localhost:%", "null", false},
                      HandshakeCase{"OriginPrefix", "localhost:%", "https://page.example.evil",
                                    false}),
    [](const auto& info) { return info.param.name; });

// A flood of foreign handshakes, each with the largest header allowed, gives one short line
// until the report interval has passed.
TEST_F(CommandServerTest, ReportsAFloodOfRefusedHandshakesBriefly) {
    ServerOptions options;
    // An interval of an hour keeps every refusal after the first inside the same report period.
    options.reportInterval = std::chrono::hours(1);
    startServer(linuxWithPorts({}), options);
    const std::string origin = "https://" + std::string(7 * 1024, 'e') + ".example";
    for (int i = 0; i < 20; ++i) {
        WsClient client;
        EXPECT_EQ(client.connect(port, "/", std::nullopt, origin).status, 403u);
        EXPECT_EQ(WsClient().connect(port, "/", "evil.example").status, 403u);
    }
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    client.close();
    ASSERT_TRUE(console.waitForLine("Connection closed"));
    const std::string quoted = "https://" + std::string(92, 'e');
    EXPECT_EQ(console.lines(), (Strings{"Refused connection from origin: " + quoted + "... (" +
                                            std::to_string(origin.size()) + " bytes)",
                                        "Connection closed"}));
    // Control bytes, backslash and bytes outside ASCII are written as \x with two hex digits.
    EXPECT_EQ(quoteHeader("a\x1b\\\xff"), "a\\x1b\\x5c\\xff");
}

TEST(OriginSettingsTest, AddsTheEnvironmentListToTheBuildSetting) {
    ::setenv(kAllowedOriginsVariable, " http://a.example , ,http://b.example:81", 1);
    auto origins = configuredOrigins();
    ::unsetenv(kAllowedOriginsVariable);
    auto built = splitOrigins(QORVEX_PAGE_ORIGINS_FOR_TESTS);
    ASSERT_EQ(origins.size(), built.size() + 2);
    EXPECT_TRUE(std::equal(built.begin(), built.end(), origins.begin()));
    EXPECT_EQ(origins[built.size()], "http://a.example");
    EXPECT_EQ(origins[built.size() + 1], "http://b.example:81");
}

TEST_F(CommandServerTest, SecondServerCannotBindWhileFirstKeepsServing) {
    startServer(linuxWithPorts({}));
    HardWare link(
        "Linux", [] { return std::vector<platform::PortRecord>{}; }, testing::noBoardTool);
    // The second server asks for the first server's port, so listen fails while the first keeps
    // serving.
    CommandServer second(link, ServerOptions{"127.0.0.1", port, {}});
    EXPECT_FALSE(second.listen());
    WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    ASSERT_TRUE(client.sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_FALSE(client.readText().empty());
}

TEST_F(CommandServerTest, ListensOnTheLoopbackAddressesOfLocalhost) {
    // The host "localhost" is resolved to its loopback addresses before the server listens.
    startServer(linuxWithPorts({}), "localhost");
    WsClient client;
    ASSERT_TRUE(client.connect(port, "/", "localhost").accepted);
}

// A client that never reads its replies: once the replies back up, the server takes at most
// the queue's worth of further messages and then stops reading, so the client's sends stall.
TEST_F(CommandServerTest, StopsReadingWhileTheQueueIsFull) {
    startServer(linuxWithPorts({}));
    // The 300 ms client time limit makes a stalled send return false instead of blocking.
    WsClient client(std::chrono::milliseconds(300));
    ASSERT_TRUE(client.connect(port).accepted);
    // Each message is just over 1 MiB. Once the server stops reading, fewer than 100 of them can
    // be accepted before a send stalls.
    const std::string message = R"({"cmd":"getPort","device":")" + std::string(60 * 1024, 'x') +
                                R"(","pad":")" + std::string(1 << 20, 'x') + R"("})";
    int sent = 0;
    while (sent < 200 && client.sendText(message)) ++sent;
    EXPECT_LT(sent, 100);
}

// A reply goes out within its time limit or the connection ends: a client that sends and never
// reads cannot hold the command loop, and the replies it made, for ever.
TEST_F(CommandServerTest, EndsAConnectionWhoseRepliesAreNotTaken) {
    ServerOptions options;
    // Replies that the peer does not take within 200 ms end the connection.
    options.session.sendTime = std::chrono::milliseconds(200);
    startServer(linuxWithPorts({}), options);
    WsClient client(std::chrono::milliseconds(300));
    ASSERT_TRUE(client.connect(port).accepted);
    const std::string message =
        R"({"cmd":"getPort","device":")" + std::string(60 * 1024, 'x') + R"("})";
    for (int sent = 0; sent < 1000 && client.sendText(message); ++sent) {
    }
    EXPECT_TRUE(errors.waitForText("Connection ended: the peer took too long to take a reply"));
}

// Sends `request` on a plain TCP connection and gives the head of the answer (what came up to
// its empty line), or what came within 5 s.
std::string rawExchange(unsigned short port, const std::string& request) {
    // The deadline bounds the connect, the write and the read together. Errors are ignored, so the
    // answer holds whatever arrived before the end or the deadline. The read may also take bytes
    // past the empty line.
    net::io_context context;
    beast::tcp_stream stream(context);
    stream.expires_after(std::chrono::seconds(5));
    std::string answer;
    stream.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](error_code ec) {
            if (ec) return;
            net::async_write(stream, net::buffer(request), [](error_code, std::size_t) {});
            net::async_read_until(stream, net::dynamic_buffer(answer), "\r\n\r\n",
                                  [](error_code, std::size_t) {});
        });
    context.run();
    return answer;
}

TEST_F(CommandServerTest, RefusesAnUpgradeRequestWithABody) {
    startServer(linuxWithPorts({}));
    const std::string head =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    // rfind with position 0 tests whether the answer starts with the given status line. The same
    // head without a body is upgraded, so the 413 comes from the body alone.
    EXPECT_EQ(rawExchange(port, head + "Content-Length: 5\r\n\r\nhello").rfind("HTTP/1.1 413", 0),
              0u);
    EXPECT_EQ(rawExchange(port, head + "\r\n").rfind("HTTP/1.1 101", 0), 0u);
}

// Idle connections that never send a handshake fill the cap: a page connecting then takes the
// place of the oldest of them and is served.
TEST_F(CommandServerTest, AtTheCapANewcomerReplacesTheOldestIdleConnection) {
    startServer(linuxWithPorts({}));
    net::io_context context;
    std::vector<tcp::socket> idle;
    // The raw sockets connect but never send anything, which fills the cap with idle connections.
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        idle.emplace_back(context).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }
    for (int round = 0; round < 3; ++round) {
        WsClient client;
        ASSERT_TRUE(client.connect(port).accepted) << round;
        ASSERT_TRUE(client.sendText(R"({"cmd":"getPort","device":1})"));
        EXPECT_FALSE(client.readText().empty());
    }
    // The oldest was closed by the server.
    char byte;
    error_code ec;
    // End of file on the oldest socket shows that the server closed it to make room.
    idle.front().read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
}

// A churn of connections that never send a request keeps taking one another's places; a page
// connecting meanwhile has sent its request at once, so it is never the one that makes way.
TEST_F(CommandServerTest, ChurnOfSilentConnectionsNeverDropsThePage) {
    startServer(linuxWithPorts({}));
    std::atomic<bool> done = false;
    // The churn thread keeps at most 256 sockets open, closing the oldest. Connect errors are
    // ignored so the churn never stops early.
    std::thread churn([&] {
        net::io_context context;
        std::deque<tcp::socket> open;
        const tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
        while (!done) {
            error_code ec;
            open.emplace_back(context).connect(server, ec);
            if (open.size() > 256) open.pop_front();
        }
    });
    int dropped = 0;
    for (int round = 0; round < 40; ++round) {
        WsClient page(2s);
        // A refused handshake, a failed send and a missing reply each count as a drop.
        if (!page.connect(port).accepted || !page.sendText(R"({"cmd":"getPort","device":1})") ||
            !page.read().text) {
            ++dropped;
        }
    }
    done = true;
    churn.join();
    EXPECT_EQ(dropped, 0);
}

// A slow page that has sent part of its request keeps its place while silent newcomers go
// beyond the cap, and is answered once the rest of its request comes.
TEST_F(CommandServerTest, AConnectionThatHasBegunItsRequestKeepsItsPlace) {
    startServer(linuxWithPorts({}));
    net::io_context context;
    const tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
    tcp::socket page(context);
    page.connect(server);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Only the first 20 bytes are sent, and the pause lets the server read them before the
    // newcomers arrive.
    net::write(page, net::buffer(request.substr(0, 20)));
    std::this_thread::sleep_for(100ms);
    std::vector<tcp::socket> silent;
    // Twice the cap of silent newcomers forces the server to replace connections repeatedly.
    for (std::size_t i = 0; i < 2 * kMaxConnections; ++i)
        silent.emplace_back(context).connect(server);
    // The server has taken the last newcomer once a request sent after it is answered.
    EXPECT_EQ(rawExchange(port, request).rfind("HTTP/1.1 101", 0), 0u);
    net::write(page, net::buffer(request.substr(20)));
    // With non_blocking set, read_some returns at once with would_block when nothing has arrived.
    // The loop stops when the head is complete or on any other error.
    page.non_blocking(true);
    std::string answer;
    support::eventually([&] {
        std::array<char, 256> bytes;
        error_code ec;
        answer.append(bytes.data(), page.read_some(net::buffer(bytes), ec));
        return answer.find("\r\n\r\n") != std::string::npos ||
               (ec && ec != net::error::would_block);
    });
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
}

// Sessions are never dropped for a newcomer: beyond the cap the newcomer is closed at once.
TEST_F(CommandServerTest, BeyondTheCapOfSessionsTheNewcomerIsRefused) {
    startServer(linuxWithPorts({}));
    std::vector<std::unique_ptr<WsClient>> sessions;
    // Every place under the cap is taken by a completed session, so there is no idle connection
    // left to replace.
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        sessions.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(sessions.back()->connect(port).accepted) << i;
    }
    WsClient newcomer;
    EXPECT_FALSE(newcomer.connect(port).accepted);
    ASSERT_TRUE(sessions.front()->sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_FALSE(sessions.front()->readText().empty());
    // The refusal line names 32 connections, the value of kMaxConnections.
    EXPECT_TRUE(errors.waitForText("Refused connection: 32 connections are open"));
    // Destroying one client frees a place, and a new handshake is accepted once the server notices
    // that the connection has ended.
    sessions.pop_back();
    EXPECT_TRUE(support::eventually([&] { return WsClient().connect(port).accepted; }));
}

}  // namespace
}  // namespace bridge
