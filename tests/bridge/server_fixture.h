// A command server on a free loopback port, served by a thread of its own, plus console capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/commands/hardware.h"
#include "bridge/server/server.h"
#include "tests/bridge/console_capture.h"
#include "tests/bridge/program_runner.h"

namespace bridge::testing {

// A board tool for tests that never reach it.
void noBoardTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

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
    // Starts a server for `link` with `options`, on a free port of its host.
    void startServer(std::unique_ptr<HardWare> link, ServerOptions options);
    // A Linux HardWare whose port enumeration gives `ports`.
    static std::unique_ptr<HardWare> linuxWithPorts(std::vector<platform::PortRecord> ports);

    ConsoleCapture console;
    ConsoleCapture errors{2};
    unsigned short port = 0;

  private:
    std::unique_ptr<HardWare> link_;
    std::unique_ptr<CommandServer> server_;
    std::thread thread_;
};

// The content of the file at `path`; empty when it does not exist.
std::string fileContent(const std::filesystem::path& path);

// A server whose install folder is a fresh temporary folder: the test process works in it
// for the test's duration, as the program works in its install folder.
class InstalledServerTest : public ServerTest {
  protected:
    InstalledServerTest();
    ~InstalledServerTest() override;

    // Copies the stand-in `peer` from tests/peers into the install folder as `name`.
    void installPeer(const std::string& peer, const std::string& name, bool executable = true);
    // The content of a file in the install folder; empty when it does not exist.
    std::string fileText(const std::string& name) const;
    bool fileExists(const std::string& name) const;

    TempFolder folder;

  private:
    std::filesystem::path previous_;
};

// Children of this process that have ended but were not reaped.
int zombieChildren();
// The number of open descriptors of this process.
int openDescriptors();

}  // namespace bridge::testing
