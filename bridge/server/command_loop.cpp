/*
 * Serves one connection's messages one at a time: each text message is parsed, answered through
 * the hardware link and sent back as bridge-form JSON before the next is taken. Binary messages,
 * malformed input and failed commands end the connection with a matching close code and no reply.
 * Ended reads and failed sends are reported to the console, with a 1013 close when they came from
 * the message budget.
 */
#include "bridge/server/command_loop.h"

#include <optional>

#include "bridge/commands/burn.h"
#include "bridge/server/console_excerpt.h"
#include "bridge/server/messages.h"
#include "platform/console.h"

namespace bridge {
namespace {

// A reason for the console and the close code sent with it.
struct Fault {
    std::string reason;
    websocket::close_code code;
};

Json portList(const std::vector<std::string>& ports) {
    Json list = Json::array();
    for (const auto& port : ports) list.push_back(port);
    return list;
}

// Runs one command and builds its reply; throws MalformedMessage or UnanswerableCommand.
net::awaitable<Json> answer(const CommandMessage& message, WebSocketSession& session,
                            const HardWare& link) {
    const std::string& system = link.system();
    // Command names are matched exactly; each known branch prints its name and returns a reply
    // echoing the device.
    if (message.cmd == "getPort") {
        platform::printLine("getPort");
        auto [ports, state] = link.find_Port(message.device);
        co_return makeReply(system, message.device, "getPort", portList(ports), state);
    }
    if (message.cmd == "burn") {
        // Sends each progress text on this session while burn runs; the handler's shared pointer
        // keeps the session alive meanwhile.
        auto sendProgress = [&session](const std::string& text) { return session.sendText(text); };
        std::string state = co_await burn(system, message, sendProgress, link.deviceFolder());
        // The reply's port is the message's "port", read as a string after burn returns.
        co_return makeReply(system, message.device, "burn", message.text("port"), state);
    }
    if (message.cmd == "run") {
        // Both fields are read before anything runs, so a message lacking either is refused as
        // malformed without printing "run".
        const std::string& port = message.text("port");
        const std::string& file = message.text("file");
        platform::printLine("run");
        std::string state = link.download_PythonFile(file, port);
        co_return makeReply(system, message.device, "run", port, state);
    }
    // A command we do not know is answered with "err" and the connection stays open.
    co_return makeReply(system, message.device, message.cmd, message.portEcho, "err");
}

// The console's account of a session that ends for want of room, or nothing for other causes.
std::optional<std::string> noRoomReason(const error_code& error) {
    // Both causes lead the caller to close with kCloseNoRoom.
    if (error == kNoRoom) return std::string("waited too long for room in the message budget");
    if (error == kEvicted) return std::string("made way for a new connection");
    return std::nullopt;
}

}  // namespace

net::awaitable<void> websocket_handler(std::shared_ptr<WebSocketSession> session,
                                       const std::string&, const HardWare& link) {
    // Reading starts once, before the loop; receive then hands over the messages in turn.
    session->startReading();
    for (;;) {
        Received received = co_await session->receive();
        if (received.kind == Received::Kind::Ended) {
            // Each cause of an ended read gets its own console line; only the no-room case still
            // needs a close frame from here.
            if (received.error == websocket::error::message_too_big) {
                platform::printErrorLine("Connection ended: message larger than " +
                                         std::to_string(kMaxMessageBytes) + " bytes");
            } else if (received.error == kStalled) {
                // The session has closed the connection with kCloseStalled.
                platform::printErrorLine("Connection ended: its message stopped arriving");
            } else if (auto why = noRoomReason(received.error)) {
                platform::printErrorLine("Connection ended: " + *why);
                co_await session->close(kCloseNoRoom);
            } else if (received.error == websocket::condition::protocol_violation) {
                // Text that is not UTF-8 and the like: Beast has sent the close frame.
                platform::printErrorLine("Connection ended: " + received.error.message());
            } else {
                platform::printLine("Connection closed");
            }
            break;
        }
        std::optional<Fault> fault;
        std::string text;
        if (received.kind == Received::Kind::Binary) {
            fault = Fault{"binary message", kCloseBinary};
        } else {
            platform::printLine("Received message: " + consoleExcerpt(received.data));
            try {
                // Parsing, answering and writing form one expression, so a throw in any of them
                // skips the send and becomes a fault.
                text = toJsonText(co_await answer(parseCommand(received.data), *session, link));
            } catch (const MalformedMessage& e) {
                fault = Fault{e.what(), kCloseMalformed};
            } catch (const OversizedEcho& e) {
                fault = Fault{e.what(), kCloseTooBig};
            } catch (const std::exception& e) {
                // UnanswerableCommand, or anything unforeseen: this connection alone ends.
                fault = Fault{e.what(), kCloseUnanswerable};
            }
        }
        // A fault closes without a reply; the peer learns the cause from the close code alone.
        if (fault) {
            platform::printErrorLine("Connection ended without a reply: " +
                                     consoleExcerpt(fault->reason));
            co_await session->close(fault->code);
            break;
        }
        // Any send error ends the loop; only the no-room cases get a close frame from here.
        if (error_code ec = co_await session->sendText(text)) {
            if (auto why = noRoomReason(ec)) {
                platform::printErrorLine("Connection ended: " + *why);
                co_await session->close(kCloseNoRoom);
            } else if (ec == kSendLate) {
                platform::printErrorLine(
                    "Connection ended: the peer took too long to take a reply");
            } else {
                platform::printLine("Connection closed");
            }
            break;
        }
        platform::printLine("Sent response: " + consoleExcerpt(text));
    }
    // Every exit from the loop is a break, so finish runs once per handler.
    session->finish();
}

}  // namespace bridge
