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
using SteadyClock = std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds readPoll = 250ms;
// A write limit for a link whose reads have none: a read may rightly wait for ever on a program
// that prints late, but a board that stops taking bytes in the middle of a write has stopped
// listening. 10 s is what a Pyboard gives every other wait on a board's answer.
constexpr SteadyClock::duration defaultWriteLimit = 10s;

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

// The TCP link and the telnet protocol over it. Received data bytes gather in `incoming_` while
// the io_context runs; what goes out (negotiation answers and data, taking turns) leaves from
// queues by asynchronous writes, so a board that does not read can never block the tool.
//
// Bounds against a hostile board: reading stops while `incomingLimit` data bytes wait to be
// taken; answers the board leaves unread beyond `answersLimit` drop the link; a data write
// that moves no data byte for the write limit drops it too, however many answers go out
// meanwhile; one poll runs a bounded number of handlers, so a board sending flat out cannot
// keep it from returning.
class TelnetToSerial::Link {
  public:
    static constexpr std::size_t incomingLimit = 64 * 1024;
    static constexpr std::size_t answersLimit = 16 * 1024;

    explicit Link(SteadyClock::duration writeLimit) : writeLimit_(writeLimit) {}
    ~Link() { close(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Resolves and connects within `limit`; throws the socket's error, or timed_out.
    void connect(const std::string& host, unsigned short port, SteadyClock::duration limit) {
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

    // Runs what is ready without waiting, a bounded number of handlers.
    void poll() {
        if (io_.stopped()) io_.restart();
        for (int i = 0; i < handlersPerPoll && io_.poll_one() > 0; ++i) {
        }
    }

    // Runs until something happens or `deadline` passes (absent: no limit).
    void runOnce(std::optional<SteadyClock::time_point> deadline) {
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
        std::string got = std::exchange(incoming_, {});
        resumeReading();
        return got;
    }

    bool hasData() const { return !incoming_.empty() || readError_; }

    // Waits until `marker` has arrived or `limit` passed (absent: no limit). True when what arrived
    // up to the marker, or up to the end of the wait, contains `sign`. Bytes after the marker stay
    // for the next take(); of the rest only a tail long enough to find both texts is kept.
    // A link that ends before anything arrived throws its error.
    bool waitFor(std::string_view marker, std::string_view sign,
                 std::optional<SteadyClock::duration> limit) {
        std::optional<SteadyClock::time_point> deadline;
        if (limit) deadline = SteadyClock::now() + *limit;
        const std::size_t keep = std::max(marker.size(), sign.size()) - 1;
        std::string seen;  // the unsearched bytes and the tail before them
        bool anything = false;
        bool signSeen = false;
        for (;;) {
            poll();
            if (!incoming_.empty()) {
                anything = true;
                seen += incoming_;
                incoming_.clear();
                resumeReading();
            }
            const std::size_t at = seen.find(marker);
            if (at != std::string::npos) {
                const std::size_t end = at + marker.size();
                signSeen = signSeen || std::string_view(seen).substr(0, end).find(sign) !=
                                           std::string_view::npos;
                incoming_ = seen.substr(end);
                return signSeen;
            }
            signSeen = signSeen || seen.find(sign) != std::string::npos;
            if (seen.size() > keep) seen.erase(0, seen.size() - keep);
            if (readError_) {
                if (!anything) throwIfEnded();
                return signSeen;
            }
            if (deadline && SteadyClock::now() >= *deadline) return signSeen;
            runOnce(deadline);
        }
    }

    // Sends data bytes; returns when the board has taken them all (answers may still be under
    // way). A board that takes none for the write limit loses the link.
    void send(std::string_view data) {
        throwIfWriteFailed();
        data_ += escaped(data);
        startWrite();
        moved_ = SteadyClock::now();
        while ((!data_.empty() || (inFlightData_ && !inFlight_.empty())) && !writeError_) {
            const SteadyClock::time_point deadline = moved_ + writeLimit_;
            if (SteadyClock::now() >= deadline) {
                drop(asio::error::timed_out, "telnet write: the board takes no data");
                break;
            }
            runOnce(deadline);
        }
        throwIfWriteFailed();
    }

    void close() {
        if (!socket_.is_open()) return;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        io_.restart();
        io_.poll();  // completes the cancelled read and write
    }

  private:
    // Reads of up to 4 KiB each: 16 give a poll at most 64 KiB to handle.
    static constexpr int handlersPerPoll = 16;
    // The most one write offers the socket: a system may report a send only once all of it has
    // gone, and a board that takes bytes slowly must still be seen to take them.
    static constexpr std::size_t writePiece = 64 * 1024;

    void startRead() {
        reading_ = true;
        socket_.async_read_some(asio::buffer(buffer_),
                                [this](const boost::system::error_code& e, std::size_t n) {
                                    reading_ = false;
                                    if (e) {
                                        if (!readError_) readError_ = e;
                                        return;
                                    }
                                    std::string answers;
                                    reader_.feed({buffer_.data(), n}, incoming_, answers);
                                    if (!answers.empty()) answer(answers);
                                    resumeReading();
                                });
    }

    // Reads on while the taker keeps up; the board waits for us otherwise.
    void resumeReading() {
        if (!reading_ && !readError_ && socket_.is_open() && incoming_.size() < incomingLimit) {
            startRead();
        }
    }

    // Queues negotiation answers; a board that leaves them unread loses the link.
    void answer(const std::string& answers) {
        if (answers_.size() + answers.size() > answersLimit) {
            drop(asio::error::no_buffer_space,
                 "telnet link dropped: the board leaves its answers unread");
            return;
        }
        answers_ += answers;
        startWrite();
    }

    // One write at a time. Answers go before data, but never twice in a row while data waits: a
    // board that negotiates without rest would otherwise hold the data back for ever. Only data
    // the socket takes is progress of a send.
    void startWrite() {
        if (writing_ || writeError_) return;
        if (sent_ == inFlight_.size()) {
            const bool dataNext = !data_.empty() && (answers_.empty() || !inFlightData_);
            std::string& next = dataNext ? data_ : answers_;
            if (next.empty()) return;
            inFlight_ = std::exchange(next, {});
            inFlightData_ = dataNext;
            sent_ = 0;
        }
        writing_ = true;
        const std::size_t piece = std::min(inFlight_.size() - sent_, writePiece);
        socket_.async_write_some(asio::buffer(inFlight_.data() + sent_, piece),
                                 [this](const boost::system::error_code& e, std::size_t n) {
                                     writing_ = false;
                                     if (e) {
                                         if (!writeError_) writeError_ = e;
                                         return;
                                     }
                                     sent_ += n;
                                     if (inFlightData_ && n > 0) moved_ = SteadyClock::now();
                                     if (sent_ == inFlight_.size()) {
                                         inFlight_.clear();
                                         sent_ = 0;
                                     }
                                     startWrite();
                                 });
    }

    // Ends the link for a fault of the board's: the calls that fail from now on say `why`.
    void drop(const boost::system::error_code& cause, const char* why) {
        if (!dropCause_) {
            dropCause_ = cause;
            dropWhy_ = why;
        }
        if (!readError_) readError_ = cause;
        if (!writeError_) writeError_ = cause;
        // Cancelled first: Windows ends a send that the board never takes when the socket
        // closes, Wine (8.0) only when it is cancelled, and the io_context waits for it.
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        socket_.close(ignored);
    }

    void throwIfWriteFailed() {
        if (!writeError_) return;
        throw boost::system::system_error(writeError_,
                                          writeError_ == dropCause_ ? dropWhy_ : "telnet write");
    }

    void throwIfEnded() {
        if (!readError_) return;
        if (readError_ == dropCause_) throw boost::system::system_error(readError_, dropWhy_);
        if (readError_ == asio::error::eof) {
            throw boost::system::system_error(readError_, "telnet connection closed");
        }
        throw boost::system::system_error(readError_, "telnet read");
    }

    asio::io_context io_;
    tcp::socket socket_{io_};
    TelnetReader reader_;
    std::array<char, 4096> buffer_;
    std::string incoming_;
    bool reading_ = false;
    std::string answers_;       // negotiation answers waiting to go out
    std::string data_;          // data waiting to go out, escaped
    std::string inFlight_;      // what the write under way sends
    bool inFlightData_ = true;  // inFlight_ holds data, not answers (or did last)
    std::size_t sent_ = 0;      // of inFlight_
    bool writing_ = false;
    SteadyClock::duration writeLimit_;
    SteadyClock::time_point moved_;        // when a write last moved data, or a send began
    boost::system::error_code dropCause_;  // set when the link was dropped
    const char* dropWhy_ = "";
    boost::system::error_code readError_;
    boost::system::error_code writeError_;
};

TelnetToSerial::TelnetToSerial(const std::string& ip, const std::string& user,
                               const std::string& password, Timeout read_timeout, Pause pause,
                               unsigned short port)
    : link_(std::make_unique<Link>(read_timeout.length().value_or(defaultWriteLimit))),
      readTimeout_(read_timeout),
      pause_(std::move(pause)) {
    const auto fail = [] {
        throw PyboardError("Failed to establish a telnet connection with the board");
    };
    link_->connect(ip, port, std::chrono::seconds(15));
    const std::optional<SteadyClock::duration> limit = readTimeout_.length();
    if (!link_->waitFor("Login as:", "Login as:", limit)) fail();
    link_->send(user + "\r\n");
    if (!link_->waitFor("Password:", "Password:", limit)) fail();
    pause_(std::chrono::milliseconds(200), nullptr);
    link_->send(password + "\r\n");
    if (!link_->waitFor("Type \"help()\" for more information.", "for more information.", limit)) {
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
        const auto limit = readTimeout_.length();
        if (limit && emptyPolls * readPoll > *limit) break;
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
    pause_(readPoll, this);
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
    auto deadline = SteadyClock::now() + limit;
    link_->poll();
    while (!link_->hasData() && SteadyClock::now() < deadline) link_->runOnce(deadline);
    return link_->hasData();
}

}  // namespace pyboard
