// The serial transport: a board connection over a serial port or pseudo-terminal.
#pragma once

#include <string>

#include "platform/serial_port.h"
#include "tools/pyboard/connection.h"

namespace pyboard {

class SerialConnection : public Connection {
  public:
    explicit SerialConnection(platform::SerialPort port) : port_(std::move(port)) {}

    // Waits for the first byte without limit, then stops after 1 s without a further byte.
    Bytes read(std::size_t size = 1) override { return port_.read(size); }
    std::size_t write(std::string_view data) override { return port_.write(data); }
    std::size_t inWaiting() override { return port_.bytesWaiting(); }
    void close() override { port_.close(); }
    void rts(bool on) override { port_.setRts(on); }
    void dtr(bool on) override { port_.setDtr(on); }
    bool waitReadable(std::chrono::milliseconds limit) override {
        return port_.waitReadable(limit);
    }

  private:
    platform::SerialPort port_;
};

}  // namespace pyboard
