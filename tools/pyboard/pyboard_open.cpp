// Opening a Pyboard: the transport its device text chooses, and the serial port's wait loop.
#include <algorithm>
#include <string>
#ifdef __linux__
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#endif

#include "platform/console.h"
#include "platform/serial_port.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/line_rule.h"
#include "tools/pyboard/process_to_serial.h"
#include "tools/pyboard/pyboard.h"
#include "tools/pyboard/serial_connection.h"
#include "tools/pyboard/telnet_to_serial.h"
#include "tools/pyboard/transport_choice.h"

namespace pyboard {
namespace {

constexpr std::string_view processPrefix = "exec:";
constexpr std::string_view ptyPrefix = "execpty:";
constexpr double telnetReadTimeout = 10;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

platform::SerialSettings serialSettings(const PyboardOptions& options) {
    platform::SerialSettings settings;
    settings.baudRate = platform::parseBaudRate(options.baudrate);
    settings.interByteTimeout = std::chrono::seconds(1);
    settings.exclusive = options.exclusive;
    return settings;
}

#ifdef __linux__
// Serial devices belong to a group (dialout on Debian) whose members alone may open them.
std::string accessAdvice(const std::string& device) {
    std::vector<char> buffer(16384);
    std::string group = "dialout";
    struct stat info {};
    struct group entry {};
    struct group* found = nullptr;
    if (::stat(device.c_str(), &info) == 0 &&
        ::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        group = found->gr_name;
    }
    std::string user = "$USER";
    struct passwd account {};
    struct passwd* me = nullptr;
    if (::getpwuid_r(::geteuid(), &account, buffer.data(), buffer.size(), &me) == 0 && me) {
        user = me->pw_name;
    }
    return "permission denied: join the group " + group + " to use " + device + " (sudo adduser " +
           user + " " + group + "), then log in again";
}
#endif

// One attempt to open the port. On Windows the port list is read afresh each time, so that a
// board plugged in while the tool waits gets the line rule too.
std::unique_ptr<Connection> openSerialOnce(const std::string& device,
                                           platform::SerialSettings settings) {
#ifdef _WIN32
    // Boards behind most USB bridges reset when the port opens with the lines up; the
    // system's own driver ("Microsoft") does not have that trouble and keeps its lines.
    if (lowersLinesOnOpen(device, platform::listSerialPorts())) {
        settings.dtr = false;
        settings.rts = false;
    }
#endif
    return std::make_unique<SerialConnection>(platform::SerialPort::open(device, settings));
}

// The console line of the wait: its dots, and its line end however the wait ends (opened,
// given up, or interrupted by the user inside a pause).
class WaitingLine {
  public:
    WaitingLine() = default;
    WaitingLine(const WaitingLine&) = delete;
    WaitingLine& operator=(const WaitingLine&) = delete;
    ~WaitingLine() {
        if (started_) platform::printLine("");
    }
    void start(long long seconds) {
        platform::writeRaw("Waiting " + std::to_string(seconds) + " seconds for pyboard ");
        started_ = true;
    }
    void dot() { platform::writeRaw("."); }

  private:
    bool started_ = false;
};

// Tries `wait` + 1 times, one second apart, telling the console it is waiting.
std::unique_ptr<Connection> openSerial(const std::string& device, const PyboardOptions& options,
                                       const Pause& pause) {
    const auto settings = serialSettings(options);
    WaitingLine line;
    [[maybe_unused]] int lastError = 0;
    for (long long attempt = 0; attempt <= options.wait; ++attempt) {
        try {
            return openSerialOnce(device, settings);
        } catch (const platform::SerialOpenError& e) {
            // not there (yet), busy or not allowed: the next attempt may do better
            lastError = e.code().value();
        }
        if (options.wait == 0) break;
        if (attempt == 0) line.start(options.wait);
        pause(std::chrono::seconds(1), nullptr);
        line.dot();
    }
#ifdef __linux__
    if (lastError == EACCES) {
        throw PortAccessDenied("failed to access " + device, accessAdvice(device));
    }
#endif
    throw PyboardError("failed to access " + device);
}

}  // namespace

bool lowersLinesOnOpen(const std::string& device, const std::vector<platform::PortRecord>& ports) {
    for (const auto& port : ports) {
        if (port.name == device || port.path == device) return port.manufacturer != "Microsoft";
    }
    return false;
}

Transport transportFor(std::string_view device) {
    if (device.starts_with(processPrefix)) return Transport::Process;
    if (device.starts_with(ptyPrefix)) return Transport::ProcessPty;
    if (!device.empty() && isDigit(device.front()) && isDigit(device.back()) &&
        std::count(device.begin(), device.end(), '.') == 3) {
        return Transport::Telnet;
    }
    return Transport::Serial;
}

Pyboard::Pyboard(const std::string& device, PyboardOptions options)
    : pause_(options.pause ? std::move(options.pause) : defaultPause()) {
    in_raw_repl = false;
    use_raw_paste = true;
    switch (transportFor(device)) {
        case Transport::Process:
            serial_ = std::make_unique<ProcessToSerial>(device.substr(processPrefix.size()));
            break;
        case Transport::ProcessPty:
            serial_ = std::make_unique<ProcessPtyToTerminal>(device.substr(ptyPrefix.size()));
            break;
        case Transport::Telnet:
            serial_ = std::make_unique<TelnetToSerial>(device, options.user, options.password,
                                                       telnetReadTimeout, pause_);
            break;
        case Transport::Serial:
            serial_ = openSerial(device, options, pause_);
            break;
    }
}

}  // namespace pyboard
