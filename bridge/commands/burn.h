// Flashing the firmware image with the external flashing tool, reporting its progress.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bridge/commands/port_path.h"
#include "bridge/server/asio.h"
#include "bridge/server/messages.h"

namespace bridge {

// Sends one progress frame; an error means the page has gone.
using ProgressSender = std::function<net::awaitable<error_code>(const std::string& text)>;

// Said once when a termination request comes while a flash runs.
inline constexpr const char* kFlashEndNotice =
    "A flash is running: the program will end when it is done";

// From now on a termination request (SIGTERM, SIGINT, Ctrl+C) that comes while a flash runs
// ends the program only once the flashing tool has ended; a second request ends it at once.
// Call once at start-up, before the server thread starts.
void holdTerminationDuringFlashes();

// The tool's 11-item argument vector.
std::vector<std::string> flashingToolArguments(const std::string& toolPath, const std::string& port,
                                               const std::string& baud);

// Runs `burn` for `message` and returns its state: "success" only after the tool's verification
// line, "esptool_path err" when the tool is missing, else "err". Takes `port` and `baud` first:
// throws MalformedMessage when either is missing or not a string. Reading the tool's output
// blocks this thread; each progress frame is sent as its line arrives. When a frame cannot be
// sent, reading stops and the rest of the tool's output is drained on another thread until the
// tool ends, so it never blocks on a full pipe while holding the serial port. The tool is given
// the port's path (see portPath, with `deviceFolder`); the frames echo `port` as sent.
net::awaitable<std::string> burn(const std::string& system, const CommandMessage& message,
                                 const ProgressSender& sendProgress,
                                 const std::filesystem::path& deviceFolder = kDeviceFolder);

}  // namespace bridge
