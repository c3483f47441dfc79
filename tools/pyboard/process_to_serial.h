// The process transports: a child process standing in for the board's serial line, directly
// through its pipes or through a pseudo-terminal it announces.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/child_process.h"
#include "platform/serial_port.h"
#include "tools/pyboard/connection.h"

namespace pyboard {

// The child's standard input and output are the board's line. `cmd` runs through /bin/sh.
class ProcessToSerial : public Connection {
  public:
    explicit ProcessToSerial(const std::string& cmd);

    // Collects `size` bytes; at the end of the child's output it returns what it has, and
    // throws std::system_error when that is nothing.
    Bytes read(std::size_t size = 1) override;
    std::size_t write(std::string_view data) override;
    // 1 when the child's output is readable (bytes waiting or its end), else 0.
    std::size_t inWaiting() override;
    // Ends the child's whole process group with SIGTERM.
    void close() override;
    bool waitReadable(std::chrono::milliseconds limit) override;

  private:
    platform::ChildProcess child_;
};

// The child announces a pseudo-terminal ("/dev/pts/N") on its first line of output; the
// connection is that terminal, opened as a serial port. `cmd` is split at whitespace and run
// without a shell.
class ProcessPtyToTerminal : public Connection {
  public:
    // Without a terminal path in the first line: prints it, ends the child and throws
    // ExitRequest(1).
    explicit ProcessPtyToTerminal(const std::string& cmd);

    Bytes read(std::size_t size = 1) override { return port_->read(size); }
    std::size_t write(std::string_view data) override { return port_->write(data); }
    std::size_t inWaiting() override { return port_->bytesWaiting(); }
    // Ends the child's whole process group with SIGTERM; the terminal is released with the
    // transport.
    void close() override;
    bool waitReadable(std::chrono::milliseconds limit) override {
        return port_->waitReadable(limit);
    }

  private:
    platform::ChildProcess child_;
    std::optional<platform::SerialPort> port_;
};

}  // namespace pyboard
