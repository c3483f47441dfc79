#include "tools/pyboard/telnet_to_serial.h"

// Asio wants <utility> first.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

// libtelnet's header uses size_t without including its definition.
#include <cstddef>

#include <libtelnet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <stdexcept>

#include "tools/pyboard/errors.h"

namespace pyboard {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The TCP link and the telnet protocol over it. Received data bytes gather in `incoming`
// while the io_context runs; negotiation is answered inside the protocol handler.
class TelnetToSerial::Link {
  public:
    Link() {
        static const telnet_telopt_t noOptions[] = {{-1, 0, 0}};  // refuse every option
        telnet_ = telnet_init(noOptions, &Link::onEvent, 0, this);
        if (!telnet_) throw std::bad_alloc();
    }
    ~Link() {
        close();
        telnet_free(telnet_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Resolves and connects within `limit`; throws the socket's error, or timed_out.
    void connect(const std::string& host, unsigned short port, Clock::duration limit) {
        tcp::resolver resolver(io_);
        boost::system::error_code result = asio::error::timed_out;
        bool done = false;
        resolver.async_resolve(
            host, std::to_string(port),
            [&](const boost::system::error_code& error, tcp::resolver::results_type endpoints) {
                if (error) {
                    result = error;
                    done = true;
                    return;
                }
                asio::async_connect(socket_, endpoints,
                                    [&](const boost::system::error_code& e, const tcp::endpoint&) {
                                        result = e;
                                        done = true;
                                    });
            });
        io_.run_for(limit);
        if (!done) {
            resolver.cancel();
            boost::system::error_code ignored;
            socket_.close(ignored);
            io_.restart();
            io_.run();  // lets the cancelled handlers finish before they go out of scope
            result = asio::error::timed_out;
        }
        io_.restart();
        if (result) throw boost::system::system_error(result, "telnet connect to " + host);
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        startRead();
    }

    // Runs what is ready without waiting.
    void poll() {
        if (io_.stopped()) io_.restart();
        io_.poll();
    }

    // Runs until something arrives or `deadline` passes (absent: no limit).
    void runOnce(std::optional<Clock::time_point> deadline) {
        if (io_.stopped()) io_.restart();
        if (deadline) {
            io_.run_one_until(*deadline);
        } else {
            io_.run_one();
        }
    }

    // Takes the data bytes received so far; throws when the link has ended and none are left.
    std::string take() {
        if (incoming_.empty()) throwIfEnded();
        return std::exchange(incoming_, {});
    }

    bool hasData() const { return !incoming_.empty() || readError_; }

    // Waits until `text` has arrived or `timeout` seconds passed; returns what arrived, up to
    // and including `text` when it came. Later bytes stay for the next take().
    std::string readUntil(std::string_view text, std::optional<double> timeout) {
        std::optional<Clock::time_point> deadline;
        if (timeout) {
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(*timeout));
        }
        std::size_t searched = 0;
        for (;;) {
            poll();
            std::size_t at = incoming_.find(text, searched);
            if (at != std::string::npos) {
                std::string got = incoming_.substr(0, at + text.size());
                incoming_.erase(0, at + text.size());
                return got;
            }
            searched = incoming_.size() >= text.size() ? incoming_.size() - text.size() + 1 : 0;
            if (readError_ || (deadline && Clock::now() >= *deadline)) return take();
            runOnce(deadline);
        }
    }

    void send(std::string_view data) {
        telnet_send(telnet_, data.data(), data.size());
        throwIfFailed();
    }

    void close() {
        if (!socket_.is_open()) return;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        io_.restart();
        io_.poll();  // completes the cancelled read
    }

  private:
    void startRead() {
        socket_.async_read_some(asio::buffer(buffer_),
                                [this](const boost::system::error_code& e, std::size_t n) {
                                    if (e) {
                                        readError_ = e;
                                        return;
                                    }
                                    telnet_recv(telnet_, buffer_.data(), n);
                                    startRead();
                                });
    }

    static void onEvent(telnet_t*, telnet_event_t* event, void* self) {
        auto& link = *static_cast<Link*>(self);
        switch (event->type) {
            case TELNET_EV_DATA:
                link.incoming_.append(event->data.buffer, event->data.size);
                break;
            case TELNET_EV_SEND:
                // Errors must not unwind through the C library: they are kept and thrown after.
                if (!link.writeError_) {
                    asio::write(link.socket_, asio::buffer(event->data.buffer, event->data.size),
                                link.writeError_);
                }
                break;
            case TELNET_EV_ERROR:
                link.protocolError_ = event->error.msg ? event->error.msg : "telnet protocol error";
                break;
            default:
                break;
        }
    }

    void throwIfFailed() {
        if (writeError_) throw boost::system::system_error(writeError_, "telnet write");
        if (!protocolError_.empty()) throw std::runtime_error(protocolError_);
    }

    void throwIfEnded() {
        throwIfFailed();
        if (readError_ == asio::error::eof) {
            throw boost::system::system_error(readError_, "telnet connection closed");
        }
        if (readError_) throw boost::system::system_error(readError_, "telnet read");
    }

    asio::io_context io_;
    tcp::socket socket_{io_};
    telnet_t* telnet_ = nullptr;
    std::array<char, 4096> buffer_;
    std::string incoming_;
    boost::system::error_code readError_;
    boost::system::error_code writeError_;
    std::string protocolError_;
};

TelnetToSerial::TelnetToSerial(const std::string& ip, const std::string& user,
                               const std::string& password, std::optional<double> read_timeout,
                               Pause pause, unsigned short port)
    : link_(std::make_unique<Link>()), readTimeout_(read_timeout), pause_(std::move(pause)) {
    const auto fail = [] {
        throw PyboardError("Failed to establish a telnet connection with the board");
    };
    link_->connect(ip, port, std::chrono::seconds(15));
    if (link_->readUntil("Login as:", readTimeout_).find("Login as:") == std::string::npos) {
        fail();
    }
    link_->send(user + "\r\n");
    if (link_->readUntil("Password:", readTimeout_).find("Password:") == std::string::npos) {
        fail();
    }
    pause_(std::chrono::milliseconds(200), nullptr);
    link_->send(password + "\r\n");
    if (link_->readUntil("Type \"help()\" for more information.", readTimeout_)
            .find("for more information.") == std::string::npos) {
        fail();
    }
}

TelnetToSerial::~TelnetToSerial() = default;

bool TelnetToSerial::fetch() {
    link_->poll();
    std::string got = link_->take();
    if (got.empty()) return false;
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    queue_.append(got);
    return true;
}

Bytes TelnetToSerial::read(std::size_t size) {
    int emptyPolls = 0;
    while (queued() < size) {
        if (fetch()) {
            emptyPolls = 0;
            continue;
        }
        pause_(std::chrono::milliseconds(250), this);
        if (readTimeout_ && emptyPolls > 4 * *readTimeout_) break;
        ++emptyPolls;
    }
    std::size_t n = std::min(size, queued());
    Bytes data = queue_.substr(head_, n);
    head_ += n;
    return data;
}

std::size_t TelnetToSerial::write(std::string_view data) {
    link_->send(data);
    return data.size();
}

std::size_t TelnetToSerial::inWaiting() {
    if (queued() == 0) fetch();
    return queued();
}

void TelnetToSerial::close() {
    link_->close();
}

bool TelnetToSerial::waitReadable(std::chrono::milliseconds limit) {
    if (queued() > 0) return true;
    auto deadline = Clock::now() + limit;
    link_->poll();
    while (!link_->hasData() && Clock::now() < deadline) link_->runOnce(deadline);
    return link_->hasData();
}

}  // namespace pyboard
