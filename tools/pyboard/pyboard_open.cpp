// Opening a Pyboard: the transport its device text chooses, and the serial port's wait loop.
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/console.h"
#include "platform/line_rule.h"
#include "platform/serial_access.h"
#include "platform/serial_port.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/process_to_serial.h"
#include "tools/pyboard/pyboard.h"
#include "tools/pyboard/serial_connection.h"
#include "tools/pyboard/telnet_to_serial.h"
#include "tools/pyboard/transport_choice.h"

namespace pyboard {
namespace {

// Text after either prefix is handed to openProcessTransport; "execpty:" does not begin with
// "exec:", so the order of the two tests does not matter.
constexpr std::string_view processPrefix = "exec:";
constexpr std::string_view ptyPrefix = "execpty:";
// TelnetToSerial also takes this length as the limit on each write.
constexpr auto telnetReadTimeout = std::chrono::seconds(10);

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

platform::SerialSettings serialSettings(const PyboardOptions& options) {
    platform::SerialSettings settings;
    settings.baudRate = platform::parseBaudRate(options.baudrate);
    // The serial connection's reads stop after one second without a further byte.
    settings.interByteTimeout = std::chrono::seconds(1);
    settings.exclusive = options.exclusive;
    return settings;
}

// One attempt to open the port.
std::unique_ptr<Connection> openSerialOnce(const std::string& device,
                                           const platform::SerialSettings& settings) {
    return std::make_unique<SerialConnection>(
        platform::SerialPort::open(device, platform::withLineRule(device, settings)));
}

// The console line of the wait: its dots, and its line end however the wait ends (opened,
// given up, or interrupted by the user inside a pause).
class WaitingLine {
  public:
    // Opening and ending the line belong to one object, so the line is ended exactly once, even
    // when a pause throws.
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
    int lastError = 0;
    // With wait 3 there are four attempts, three one-second pauses and three dots; with wait 0
    // there is one attempt, no pause and no console output.
    for (long long attempt = 0; attempt <= options.wait; ++attempt) {
        try {
            return openSerialOnce(device, settings);
        } catch (const platform::SerialOpenError& e) {
            // not there (yet), busy or not allowed: the next attempt may do better
            lastError = e.code().value();
        }
        if (options.wait == 0) break;
        // The waiting line appears only after the first attempt fails, so a port that opens at
        // once prints nothing.
        if (attempt == 0) line.start(options.wait);
        pause(std::chrono::seconds(1), nullptr);
        line.dot();
    }
    // Only the error of the last attempt decides whether access advice comes with the failure.
    if (auto advice = platform::serialAccessAdvice(device, lastError)) {
        throw PortAccessDenied("failed to access " + device, *advice);
    }
    throw PyboardError("failed to access " + device);
}

}  // namespace

Transport transportFor(std::string_view device) {
    if (device.starts_with(processPrefix)) return Transport::Process;
    if (device.starts_with(ptyPrefix)) return Transport::ProcessPty;
    if (!device.empty() && isDigit(device.front()) && isDigit(device.back()) &&
        std::count(device.begin(), device.end(), '.') == 3) {
        return Transport::Telnet;
    }
    return Transport::Serial;
}

// pause_ and clock_ are set in the initializer list, so they exist before the body opens a
// transport; openSerial and TelnetToSerial both use pause_.
Pyboard::Pyboard(const std::string& device, PyboardOptions options)
    : pause_(options.pause ? std::move(options.pause) : defaultPause()),
      clock_(options.clock ? std::move(options.clock) : defaultClock()) {
    in_raw_repl = false;
    // exec_raw_no_follow tries raw paste first and turns this off once the board refuses it.
    use_raw_paste = true;
    switch (transportFor(device)) {
        case Transport::Process:
            serial_ = openProcessTransport(Transport::Process, device.substr(processPrefix.size()));
            break;
        case Transport::ProcessPty:
            serial_ = openProcessTransport(Transport::ProcessPty, device.substr(ptyPrefix.size()));
            break;
        case Transport::Telnet:
            serial_ = std::make_unique<TelnetToSerial>(device, options.user, options.password,
                                                       telnetReadTimeout, pause_);
            break;
        case Transport::Serial:
            serial_ = openSerial(device, options, pause_);
            break;
    }
    // The bound wraps whichever transport was chosen, using the same clock as the waits.
    if (options.limit) {
        serial_ = std::make_unique<BoundedConnection>(std::move(serial_), *options.limit, clock_);
    }
}

}  // namespace pyboard
