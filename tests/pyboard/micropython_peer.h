// The real MicroPython peer (tests/peers/micropython) as a board for tests, its flash a fresh
// host directory:
//
//   support::TempFolder dir;              // a temporary directory, removed afterwards
//   processDevice(dir.path())             // "exec:..." device text: a board per run
//   SerialBoard board(dir.path());        // one board behind a pseudo-terminal (socat)
//   board.port()                          // its serial port
//   TelnetBoard net(dir.path());          // a board per telnet login on 127.0.0.1:net.port()
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/child_process.h"
#include "tests/support/socat.h"
#include "tests/support/temp_folder.h"

namespace peer {

inline std::string boardScript() {
    return std::string(QORVEX_TEST_PEERS) + "/micropython/board.js";
}

// The process transport's device text for a board whose flash is `root`.
inline std::string processDevice(const std::filesystem::path& root) {
    return "exec:node " + boardScript() + " " + root.string();
}

// A board behind socat: its serial end is a pseudo-terminal, the board runs on pipes.
class SerialBoard {
  public:
    // The port's name is `port` when given, else one of its own.
    explicit SerialBoard(const std::filesystem::path& root, const std::string& port = {})
        : port_(port.empty() ? (linkDir_.path() / "port").string() : port),
          socat_({"pty,raw,echo=0,link=" + port_,
                  "EXEC:node " + boardScript() + " " + root.string()}) {
        if (!awaitPrompt()) {
            stop();
            throw std::runtime_error("the board behind socat did not come up");
        }
    }
    ~SerialBoard() { stop(); }
    SerialBoard(const SerialBoard&) = delete;
    SerialBoard& operator=(const SerialBoard&) = delete;

    const std::string& port() const { return port_; }

    void stop() { socat_.stop(); }

  private:
    // Knocks (Ctrl-C) until the board shows its prompt: the board takes a moment to start, and
    // a test's first run should not spend its interrupt attempts on that.
    bool awaitPrompt() {
        const int fd = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string seen;
        while (seen.find(">>> ") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (::write(fd, "\r\x03", 2) < 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return seen.find(">>> ") != std::string::npos;
    }

    support::TempFolder linkDir_{"qorvex-board-port"};  // holds the port's name
    std::string port_;
    support::Socat socat_;
};

// The peer behind a networked board's telnet login (user "micro", password "quartz") on a
// loopback port (0: a free one); each login gets a fresh board.
class TelnetBoard {
  public:
    explicit TelnetBoard(const std::filesystem::path& root, unsigned short port = 0)
        : server_(platform::ChildProcess::spawn(
              {.argv = {"node", std::string(QORVEX_TEST_PEERS) + "/micropython/telnet_board.js",
                        std::to_string(port), root.string()},
               .newSession = true,
               .pipeStdout = true})) {
        std::string line;  // the server's port
        char c = 0;
        while (server_.readStdout(&c, 1) == 1 && c != '\n') line.push_back(c);
        port_ = static_cast<unsigned short>(std::atoi(line.c_str()));
        if (port_ == 0) {
            server_.signalGroup(SIGTERM);
            server_.wait();
            throw std::runtime_error("the telnet board did not come up");
        }
    }
    ~TelnetBoard() { stop(); }
    TelnetBoard(const TelnetBoard&) = delete;
    TelnetBoard& operator=(const TelnetBoard&) = delete;

    unsigned short port() const { return port_; }
    // Ends the server and its boards, which closes every link.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        server_.signalGroup(SIGTERM);
        server_.wait();
    }

  private:
    platform::ChildProcess server_;
    bool stopped_ = false;
    unsigned short port_ = 0;
};

}  // namespace peer
