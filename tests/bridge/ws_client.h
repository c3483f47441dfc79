// A WebSocket client for the tests: Beast over TCP, every wait bounded so no test hangs.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "bridge/server/asio.h"

namespace bridge::testing {

// How the opening handshake went.
struct HandshakeResult {
    bool accepted = false;
    unsigned status = 0;  // the HTTP status of the server's answer
};

// What one read gave.
struct ReadResult {
    std::optional<std::string> text;  // a text frame
    bool closed = false;              // the connection ended instead
    unsigned closeCode = 0;           // the close code the server sent, 0 if none
    error_code error;
};

class WsClient {
  public:
    explicit WsClient(std::chrono::milliseconds wait = std::chrono::seconds(5));

    // Connects to 127.0.0.1:port (or `address`) and performs the handshake.
    HandshakeResult connect(unsigned short port, const std::string& target = "/",
                            std::optional<std::string> host = std::nullopt,
                            std::optional<std::string> origin = std::nullopt,
                            const std::string& address = "127.0.0.1");
    // Sends one frame; false when the send failed or did not finish within the wait.
    bool sendText(const std::string& text);
    bool sendBinary(const std::string& bytes);
    ReadResult read();
    // Reads one text frame, failing the calling test when something else comes.
    std::string readText();
    void close();

  private:
    bool send(const std::string& data, bool text);
    // Runs the event loop until the started operation finishes or the wait runs out.
    bool runUntilDone(const bool& done);

    std::chrono::milliseconds wait_;
    net::io_context context_;
    WebSocket socket_;
};

}  // namespace bridge::testing
