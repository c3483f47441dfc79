#include "bridge/commands/burn.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bridge/commands/hardware.h"
#include "bridge/commands/port_path.h"
#include "bridge/commands/tool_output.h"
#include "bridge/install_layout.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/termination.h"

namespace bridge {
namespace {

// The percentage as a JSON number: an integer, or a float where no integer type holds it, so
// that an absurd figure from the tool does not end the reading of its output.
Json percentValue(const std::string& digits) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size()) return value;
    return Json::parse(digits);
}

// Reads the tool's merged output a line at a time, each with its line feed (the last may lack one).
class LineReader {
  public:
    explicit LineReader(platform::ChildProcess& child) : child_(child) {}

    std::optional<std::string> next() {
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end + 1);
                pending_.erase(0, end + 1);
                return line;
            }
            if (ended_) {
                if (pending_.empty()) return std::nullopt;
                return std::exchange(pending_, {});
            }
            char buffer[4096];
            std::size_t n = child_.readStdout(buffer, sizeof buffer);
            if (n == 0) ended_ = true;
            pending_.append(buffer, n);
        }
    }

    bool ended() const { return ended_ && pending_.empty(); }

  private:
    platform::ChildProcess& child_;
    std::string pending_;
    bool ended_ = false;
};

// Reads and discards what the tool still writes until it ends; the child is reaped after. A
// termination request meanwhile waits for that end.
void drainInBackground(platform::ChildProcess child, platform::TerminationDeferral deferral) {
    std::thread([child = std::move(child), deferral = std::move(deferral)]() mutable {
        try {
            char buffer[4096];
            while (child.readStdout(buffer, sizeof buffer) > 0) {
            }
            child.wait();
        } catch (const std::exception& e) {
            platform::printErrorLine(std::string("Flashing tool output lost: ") + e.what());
        }
    }).detach();
}

}  // namespace

void holdTerminationDuringFlashes() {
    platform::installTerminationHandler(kFlashEndNotice);
}

std::vector<std::string> flashingToolArguments(const std::string& toolPath, const std::string& port,
                                               const std::string& baud) {
    return {toolPath, "--chip",      "esp32c3",     "--port", port,          "--baud",
            baud,     "write_flash", "--erase-all", "0x0000", kFirmwareImage};
}

net::awaitable<std::string> burn(const std::string& system, const CommandMessage& message,
                                 const ProgressSender& sendProgress,
                                 const std::filesystem::path& deviceFolder) {
    const std::string port = message.text("port");
    const std::string baud = message.text("baud");
    platform::printLine("burn");

    const std::string tool = flashingToolPath(system);
    std::error_code unreadable;  // a path we cannot look at counts as missing
    if (tool.empty() || !std::filesystem::exists(tool, unreadable)) co_return "esptool_path err";
    const auto arguments = flashingToolArguments(tool, portPath(system, port, deviceFolder), baud);
    printUsingCommand(arguments);

    std::string state = "err";
    std::optional<platform::ChildProcess> child;
    // A flash cut short leaves the board without working firmware: the program's end waits.
    std::optional<platform::TerminationDeferral> deferral;
    try {
        endTerminalPrograms(system);
        // A program's arguments end at a NUL: the tool would be given another port or baud.
        for (const auto& argument : arguments) {
            if (argument.find('\0') != std::string::npos) {
                throw std::invalid_argument("embedded null byte in " + toJsonText(Json(argument)));
            }
        }
        platform::SpawnOptions options;
        options.argv = arguments;
        options.pipeStdout = true;
        options.mergeStderr = true;
        options.hideWindow = system == "Windows";
        // Its own process group: a Ctrl+C meant for us must not reach the tool.
        options.newSession = true;
        deferral.emplace();
        child.emplace(platform::ChildProcess::spawn(options));

        Json progress = makeReply(system, message.device, "burn", port, 0);
        LineReader lines(*child);
        while (auto raw = lines.next()) {
            const ToolLine line = classifyToolLine(*raw);
            if (line.kind == ToolLineKind::Progress) {
                progress["msg"] = percentValue(line.percent);
                if (error_code ec = co_await sendProgress(toJsonText(progress))) {
                    platform::printLine(ec.message());
                    break;
                }
                platform::printLine("Progress: " + line.percent + "%");
            } else if (line.kind == ToolLineKind::Verified) {
                platform::printLine(line.text);
                state = "success";
            } else if (line.kind == ToolLineKind::Error) {
                platform::printLine(line.text);
            }
        }
        if (lines.ended()) child.reset();
    } catch (const std::exception& e) {
        platform::printLine(e.what());
    }
    // Stopped before the end of the output: the tool still runs and must not block on its pipe.
    if (child) drainInBackground(std::move(*child), std::move(*deferral));
    co_return state;
}

}  // namespace bridge
