// Measures what the board connections cost the raw REPL between the wire's bytes: one
// inWaiting, the wake-up of a 10 ms pause when a byte arrives, and reading byte by byte.
// Serial: a socat pty pair; process: exec:cat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "tests/support/pty_pair.h"
#include "tools/pyboard/process_to_serial.h"
#include "tools/pyboard/pyboard.h"
#include "tools/pyboard/serial_connection.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pyboard::Connection;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Nanoseconds per inWaiting with nothing waiting.
double inWaitingCost(Connection& link) {
    const int calls = 200000;
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) link.inWaiting();
    return micros(Clock::now() - start) * 1000 / calls;
}

// Microseconds from a byte's write on the far side to the end of the pause waiting for it
// (median and 99th percentile of 500), the byte read back each time.
std::pair<double, double> wakeLatency(Connection& link, const std::function<void()>& sendOne) {
    auto pause = pyboard::defaultPause();
    std::vector<double> samples;
    for (int i = 0; i < 500; ++i) {
        Clock::time_point sent;
        std::thread far([&] {
            std::this_thread::sleep_for(2ms);
            sent = Clock::now();
            sendOne();
        });
        while (link.inWaiting() == 0) pause(10ms, &link);
        auto woke = Clock::now();
        far.join();
        link.read(1);
        samples.push_back(micros(woke - sent));
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Bytes per second read with read(1) after inWaiting, as the raw REPL's waits do.
double byteRate(Connection& link, const std::function<void(const std::string&)>& sendAll) {
    const std::string block(64 * 1024, 'x');
    auto pause = pyboard::defaultPause();
    std::thread far([&] { sendAll(block); });
    auto start = Clock::now();
    std::size_t got = 0;
    while (got < block.size()) {
        if (link.inWaiting() == 0) {
            pause(10ms, &link);
            continue;
        }
        got += link.read(1).size();
    }
    auto elapsed = Clock::now() - start;
    far.join();
    return block.size() / std::chrono::duration<double>(elapsed).count();
}

void report(const char* name, Connection& link, const std::function<void()>& sendOne,
            const std::function<void(const std::string&)>& sendAll) {
    double cost = inWaitingCost(link);
    auto [median, p99] = wakeLatency(link, sendOne);
    double rate = byteRate(link, sendAll);
    std::printf(
        "%-8s inWaiting %6.0f ns | wake-up median %5.0f us, p99 %5.0f us | read(1) %7.0f kB/s\n",
        name, cost, median, p99, rate / 1000);
}

}  // namespace

int main() {
    {
        PtyPair pair;
        platform::SerialSettings settings;
        settings.baudRate = 115200;
        pyboard::SerialConnection link(platform::SerialPort::open(pair.portA(), settings));
        auto far = platform::SerialPort::open(pair.portB(), {});
        report(
            "serial", link, [&] { far.write("x"); },
            [&](const std::string& block) { far.write(block); });
    }
    {
        // cat echoes: what is written comes back as the far side's bytes.
        auto link = pyboard::openProcessTransport(pyboard::Transport::Process, "exec cat");
        report(
            "process", *link, [&] { link->write("x"); },
            [&](const std::string& block) { link->write(block); });
        link->close();
    }
    std::printf("(115200 baud carries 11.5 kB/s)\n");
}
