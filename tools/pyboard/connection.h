// A board connection: the byte stream every transport offers to Pyboard.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace pyboard {

// Byte strings travel as std::string: any byte value, no encoding implied.
using Bytes = std::string;

class Connection {
  public:
    virtual ~Connection() = default;

    // Up to `size` bytes; how long it waits is the transport's own contract.
    virtual Bytes read(std::size_t size = 1) = 0;
    // Sends all of `data`; returns its length.
    virtual std::size_t write(std::string_view data) = 0;
    // Bytes readable now without waiting (the process transport answers 1 or 0).
    virtual std::size_t inWaiting() = 0;
    // Releases the transport.
    virtual void close() = 0;
    // Line controls of a serial port; the other transports accept them and do nothing.
    virtual void rts(bool) {}
    virtual void dtr(bool) {}

    // Waits at most `limit` for something to read; returns early, true, when there is.
    // Pauses use this so the tool reacts the moment the board answers.
    virtual bool waitReadable(std::chrono::milliseconds limit) = 0;
};

}  // namespace pyboard
