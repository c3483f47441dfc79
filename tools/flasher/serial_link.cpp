#include "tools/flasher/serial_link.h"

#include <thread>

namespace flasher {

namespace {

class SystemTime : public Time {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void pause(Milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Runs a call on the port; a port that went away becomes BoardDisconnected.
template <class Call>
auto unlessGone(Call call) {
    try {
        return call();
    } catch (const std::system_error& e) {
        if (platform::isDisconnection(e)) {
            throw BoardDisconnected(e.code(), "the board was disconnected");
        }
        throw;
    }
}

}  // namespace

Time& systemTime() {
    static SystemTime time;
    return time;
}

SerialLink::SerialLink(std::string path, Time& time)
    : path_(std::move(path)), time_(time), baud_(115200), port_(open()) {}

platform::SerialPort SerialLink::open() const {
    platform::SerialSettings settings;
    settings.baudRate = baud_;
    settings.exclusive = true;
    // A device may stop taking bytes for a while (the RAM program while its flash works, seen
    // on the emulated chip during a background erase): a write waits up to the 3 s that every
    // command's time limit has at least.
    settings.interByteTimeout = Milliseconds(3000);
    return platform::SerialPort::open(path_, settings);
}

void SerialLink::write(std::string_view bytes) {
    unlessGone([&] { return port_.write(bytes); });
}

std::string SerialLink::read(Milliseconds limit) {
    return unlessGone([&] {
        if (!port_.waitReadable(limit)) return std::string();
        std::string bytes(std::max<std::size_t>(port_.bytesWaiting(), 1), '\0');
        bytes.resize(port_.read(bytes.data(), bytes.size()));
        return bytes;
    });
}

void SerialLink::discardInput() {
    while (unlessGone([&] { return port_.waitReadable(Milliseconds(0)); })) read(Milliseconds(0));
}

void SerialLink::setBaudRate(unsigned baud) {
    unlessGone([&] { port_.setBaudRate(baud); });
    baud_ = baud;
}

// A board on the built-in USB leaves the bus at its reset: the lines are where that shows first.
void SerialLink::setDtr(bool on) {
    unlessGone([&] { port_.setDtr(on); });
}

void SerialLink::setRts(bool on) {
    unlessGone([&] { port_.setRts(on); });
}

void SerialLink::setLines(bool dtr, bool rts) {
    // One request: EN and GPIO9 never see a mix of the old and the new states.
    unlessGone([&] { port_.setLines(dtr, rts); });
}

void SerialLink::reopenIfLost() {
    try {
        // A vanished device reports a hang-up here.
        port_.waitReadable(Milliseconds(0));
        return;
    } catch (const std::system_error&) {
    }
    port_.close();
    for (int attempt = 0;; ++attempt) {
        try {
            port_ = open();
            return;
        } catch (const platform::SerialOpenError&) {
            if (attempt == 2) throw;
            time_.pause(Milliseconds(500));
        }
    }
}

}  // namespace flasher
