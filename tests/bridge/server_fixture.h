// A command server on a free loopback port, served by a thread of its own, plus console capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "bridge/hardware.h"
#include "bridge/server.h"
#include "tests/bridge/console_capture.h"

namespace bridge::testing {

// A port nobody listens on right now.
unsigned short freePort();

// Port records of a computer with two USB adapters and a built-in serial port.
std::vector<platform::PortRecord> samplePorts();

class ServerTest : public ::testing::Test {
  protected:
    ~ServerTest() override;

    // Starts a server for `link` on a free port of `host`.
    void startServer(std::unique_ptr<HardWare> link, const std::string& host = "127.0.0.1",
                     std::vector<std::string> origins = {});
    // A Linux HardWare whose port enumeration gives `ports`.
    static std::unique_ptr<HardWare> linuxWithPorts(std::vector<platform::PortRecord> ports);

    ConsoleCapture console;
    unsigned short port = 0;

  private:
    std::unique_ptr<HardWare> link_;
    std::unique_ptr<CommandServer> server_;
    std::thread thread_;
};

}  // namespace bridge::testing
