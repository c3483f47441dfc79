// The WebSocket command server: loopback listeners, handshake checks, one command loop per
// connection, all on the event loop of the thread that runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bridge/commands/hardware.h"
#include "bridge/server/websocket_session.h"

namespace bridge {

inline constexpr const char* kServerHost = "localhost";
inline constexpr unsigned short kServerPort = 9090;
// Open connections at most, handshakes included: beyond the WebSocket connections one browser
// opens at most (Firefox 200, Chrome 255), and each costs little, as the message budget bounds
// what sessions hold. At the cap a newcomer takes the place of the oldest connection still
// waiting for its handshake, else of the oldest session waiting for room in the message
// budget, else of the session quiet the longest whose command loop waits for a message; it is
// refused when every place is at work.
inline constexpr std::size_t kMaxConnections = 256;
// Reports that a flood could repeat many times a second come at most this often.
inline constexpr auto kReportInterval = std::chrono::seconds(10);

struct ServerOptions {
    std::string host = kServerHost;
    unsigned short port = kServerPort;
    // Page origins whose browsers may connect; requests without Origin are always served.
    std::vector<std::string> allowedOrigins;
    // Limits that tests shorten.
    std::size_t maxConnections = kMaxConnections;
    std::size_t messageBudget = kMaxWaitingBytes;
    SessionLimits session = {};
    std::chrono::steady_clock::duration reportInterval = kReportInterval;
};

class CommandServer {
  public:
    CommandServer(const HardWare& link, ServerOptions options);
    ~CommandServer();

    // Binds every loopback address the host resolves to. False, with the reason on standard
    // error, when one of them cannot be bound.
    bool listen();
    // Serves connections until stop(); call after a successful listen().
    void run();
    // Makes run() return; callable from any thread.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The server thread's body: serves localhost:9090 for the rest of the process. Returns only
// when the endpoint cannot be bound or the server fails, after reporting on standard error.
void start_websocket_server(const HardWare& link);

}  // namespace bridge
