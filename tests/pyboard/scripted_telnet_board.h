// A scripted telnet board on 127.0.0.1 for tests: accepts one client and runs a script on it.
#pragma once

// Asio wants <utility> first.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace scripted {

namespace asio = boost::asio;
using asio::ip::tcp;

inline const std::string greeting =
    "\r\nMicroPython v1.22 on ESP32C3\r\nType \"help()\" for more information.";

// One telnet board on 127.0.0.1: accepts one client and runs `script` on it. Everything the
// client sends is kept, raw.
class TelnetBoard {
  public:
    using Script = std::function<void(TelnetBoard&)>;
    explicit TelnetBoard(Script script, unsigned short port = 0)
        : acceptor_(io_, {asio::ip::address_v4::loopback(), port}) {
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                tcp::socket accepted = acceptor_.accept();
                {
                    std::lock_guard lock(mutex_);
                    socket_ = std::move(accepted);
                }
                script(*this);
                drain();
            } catch (const std::exception&) {
                // the client went away, or the script hung up; what it sent is kept
            }
            std::lock_guard lock(mutex_);  // stop() may be shutting it down right now
            socket_.reset();
        });
    }
    ~TelnetBoard() {
        try {
            go.set_value();  // a test that failed early must not leave its script waiting
        } catch (const std::future_error&) {
        }
        stop();
        if (thread_.joinable()) thread_.join();
    }

    // Sets the script free wherever it waits, so that a test whose client never came, or went
    // away, ends at once: a board still waiting for its client is reached and left at once, and
    // a board's link is shut.
    void stop() {
        std::lock_guard lock(mutex_);
        boost::system::error_code ignored;
        if (socket_) {
            socket_->shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        tcp::socket poke(io_);
        poke.connect({asio::ip::address_v4::loopback(), port()}, ignored);
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Waits until the client has closed the link.
    void waitForClose() {
        if (thread_.joinable()) thread_.join();
    }

    // Script steps.
    void send(std::string_view bytes) { asio::write(*socket_, asio::buffer(bytes)); }
    void readUntil(std::string_view text) {
        while (received().find(text, seen_) == std::string::npos) readSome();
        seen_ = received().find(text, seen_) + text.size();
    }
    void login() {
        send("\xff\xfd\x01\xff\xfb\x03");  // DO ECHO, WILL SUPPRESS-GO-AHEAD
        send("Login as:");
        readUntil("\r\n");
        send(" Password:");
        readUntil("\r\n");
        send(greeting);
    }
    // Offers option after option without end and reads whatever the client sends meanwhile,
    // on a thread of its own: a board whose negotiation never rests, and never stops reading.
    void negotiateForever() {
        std::thread reader([this] {
            try {
                drain();
            } catch (const std::exception&) {
                // the client went away
            }
        });
        try {
            std::string offers;
            for (unsigned i = 0; i < 256; ++i) {
                offers += {'\xff', i % 2 ? '\xfb' : '\xfd', static_cast<char>(i)};  // DO, WILL
            }
            for (;;) {
                send(offers);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const std::exception&) {
            reader.join();
            throw;
        }
    }
    // Reads until the client closes the link.
    void drain() {
        for (;;) readSome();
    }

    std::promise<void> go;  // lets a script wait for the test

  private:
    void readSome() {
        char buffer[256];
        std::size_t n = socket_->read_some(asio::buffer(buffer));
        std::lock_guard lock(mutex_);
        received_.append(buffer, n);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::optional<tcp::socket> socket_;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
    std::size_t seen_ = 0;
};

}  // namespace scripted
