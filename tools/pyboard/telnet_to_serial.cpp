#include "tools/pyboard/telnet_to_serial.h"

// Asio wants <utility> first.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "tools/pyboard/errors.h"

namespace pyboard {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Telnet's command bytes (RFC 854).
enum : unsigned char {
    SE = 240,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,
};

// The telnet protocol on the receiving side: splits what arrives into data bytes and commands,
// and refuses every option the board offers or asks for.
class TelnetReader {
  public:
    // Appends the data bytes of `bytes` to `data` and the answers to send back to `answers`.
    void feed(std::string_view bytes, std::string& data, std::string& answers) {
        for (char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
            switch (state_) {
                case State::data:
                    if (c == IAC) {
                        state_ = State::command;
                    } else {
                        data.push_back(ch);
                    }
                    break;
                case State::command:
                    state_ = State::data;
                    if (c == IAC) {
                        data.push_back(ch);  // an escaped 0xFF
                    } else if (c >= WILL && c <= DONT) {
                        verb_ = c;
                        state_ = State::option;
                    } else if (c == SB) {
                        state_ = State::subnegotiation;
                    }
                    break;  // any other command carries no data
                case State::option:
                    state_ = State::data;
                    // WILL is answered DONT, DO is answered WONT; a refusal needs no answer.
                    if (verb_ == WILL || verb_ == DO) {
                        answers += {static_cast<char>(IAC),
                                    static_cast<char>(verb_ == WILL ? DONT : WONT), ch};
                    }
                    break;
                case State::subnegotiation:
                    if (c == IAC) state_ = State::subnegotiationIac;
                    break;
                case State::subnegotiationIac:
                    state_ = c == SE ? State::data : State::subnegotiation;
                    break;
            }
        }
    }

  private:
    enum class State { data, command, option, subnegotiation, subnegotiationIac };
    State state_ = State::data;
    unsigned char verb_ = 0;
};

// Data bytes as telnet sends them: 0xFF doubled.
std::string escaped(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        out.push_back(c);
        if (static_cast<unsigned char>(c) == IAC) out.push_back(c);
    }
    return out;
}

}  // namespace

// The TCP link and the telnet protocol over it. Received data bytes gather in `incoming`
// while the io_context runs; negotiation is answered as it arrives.
class TelnetToSerial::Link {
  public:
    Link() = default;
    ~Link() { close(); }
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
        throwIfWriteFailed();
        asio::write(socket_, asio::buffer(escaped(data)), writeError_);
        throwIfWriteFailed();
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
                                    std::string answers;
                                    reader_.feed({buffer_.data(), n}, incoming_, answers);
                                    // A failed answer is kept and thrown at the next send.
                                    if (!answers.empty() && !writeError_) {
                                        asio::write(socket_, asio::buffer(answers), writeError_);
                                    }
                                    startRead();
                                });
    }

    void throwIfWriteFailed() {
        if (writeError_) throw boost::system::system_error(writeError_, "telnet write");
    }

    void throwIfEnded() {
        if (readError_ == asio::error::eof) {
            throw boost::system::system_error(readError_, "telnet connection closed");
        }
        if (readError_) throw boost::system::system_error(readError_, "telnet read");
    }

    asio::io_context io_;
    tcp::socket socket_{io_};
    TelnetReader reader_;
    std::array<char, 4096> buffer_;
    std::string incoming_;
    boost::system::error_code readError_;
    boost::system::error_code writeError_;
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
        pauseForMore();
        if (readTimeout_ && emptyPolls > 4 * *readTimeout_) break;
        ++emptyPolls;
    }
    std::size_t n = std::min(size, queued());
    Bytes data = queue_.substr(head_, n);
    head_ += n;
    return data;
}

void TelnetToSerial::pauseForMore() {
    // What is queued is only part of the answer: the pause must wait for new bytes, also when
    // it ends by an exception (the user's interrupt).
    wantMore_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{wantMore_};
    pause_(std::chrono::milliseconds(250), this);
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
    if (queued() > 0 && !wantMore_) return true;
    auto deadline = Clock::now() + limit;
    link_->poll();
    while (!link_->hasData() && Clock::now() < deadline) link_->runOnce(deadline);
    return link_->hasData();
}

}  // namespace pyboard
