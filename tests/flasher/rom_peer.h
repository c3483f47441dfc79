// The simulated ESP32-C3 ROM behind a pseudo-terminal, and the esptool program run against it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace flasher::testing {

// A fresh folder for one test, removed at its end.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Starts the peer in a process group of its own; the destructor ends the group and waits, so
// the peer has written its flash file once the object is gone (or after stop()).
class RomPeer {
  public:
    RomPeer(const std::filesystem::path& link, const std::vector<std::string>& options);
    ~RomPeer();
    void stop();
    const std::string& link() const { return link_; }

  private:
    std::string link_;
    std::optional<platform::ChildProcess> child_;
};

struct ToolRun {
    int status = -1;
    std::vector<std::string> lines;
};

// Runs build/dist/esptool with `args`, its error output merged, to its end.
ToolRun runTool(const std::vector<std::string>& args);

std::string readBinary(const std::filesystem::path& path);
void writeBinary(const std::filesystem::path& path, const std::string& data);

// An ESP32-C3 application image of `size` bytes: header, then patterned data.
std::string c3Image(std::size_t size, std::uint8_t chipId = 5);

}  // namespace flasher::testing
