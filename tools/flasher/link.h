// What the loader needs of the board's serial port and of time, as interfaces so that tests
// can script a board and record a reset as a timeline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace flasher {

using Milliseconds = std::chrono::milliseconds;

// Time as the tool sees it: a monotonic clock and a pause.
class Time {
  public:
    virtual ~Time() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void pause(Milliseconds duration) = 0;
};

// The real clock.
Time& systemTime();

// The board's port went away under the tool: unplugged, or its USB device left the bus.
class BoardDisconnected : public std::system_error {
  public:
    using std::system_error::system_error;
};

// The board's port: bytes both ways, the baud rate and the modem lines.
class Link {
  public:
    virtual ~Link() = default;

    // Every call throws BoardDisconnected when the port has gone away.
    virtual void write(std::string_view bytes) = 0;
    // Waits at most `limit` for input; returns what has arrived, empty when nothing came.
    virtual std::string read(Milliseconds limit) = 0;
    // Drops input received and not yet read.
    virtual void discardInput() = 0;
    virtual void setBaudRate(unsigned baud) = 0;

    // The modem lines. Where they cannot be set (a pseudo-terminal, a board without auto-reset
    // wiring) these do nothing.
    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;
    // Both lines in one step where the system allows it.
    virtual void setLines(bool dtr, bool rts) = 0;

    // Called after a reset that may have made the port vanish for a moment (the built-in USB).
    virtual void reopenIfLost() {}
};

}  // namespace flasher
