// The board tool against the MicroPython peer over a serial port, measured in-process through a
// connection that clocks its waits and counts what the tool writes:
//   exec PORT [N]  executions per second of exec_("pass"), the tool's own time per
//                  execution (the total less the time spent waiting for the board), and the
//                  fixed naps the serial port's waits took per execution;
//   cp PORT FILE BAUD  the time of "cp FILE :copy" (raw REPL entered beforehand) against the
//                  wire time at BAUD of the bytes the tool wrote, and the tool's own part of it;
//   link telnet PORT FILE | link exec COMMAND FILE  the time of "cp FILE :copy" to a board over
//                  telnet on 127.0.0.1:PORT or through a child process, with its waits and the
//                  number of times the tool waited for the board.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/serial_port.h"
#include "tools/pyboard/filesystem_command.h"
#include "tools/pyboard/process_to_serial.h"
#include "tools/pyboard/pyboard.h"
#include "tools/pyboard/serial_connection.h"
#include "tools/pyboard/telnet_to_serial.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connection that adds up the time its calls spend waiting for the board.
class WaitClock : public pyboard::Connection {
  public:
    explicit WaitClock(std::unique_ptr<Connection> inner) : inner_(std::move(inner)) {}

    pyboard::Bytes read(std::size_t size) override {
        const auto start = Clock::now();
        auto data = inner_->read(size);
        waited += Clock::now() - start;
        return data;
    }
    std::size_t write(std::string_view data) override {
        written += data.size();
        return inner_->write(data);
    }
    std::size_t inWaiting() override { return inner_->inWaiting(); }
    void close() override { inner_->close(); }
    bool waitReadable(std::chrono::milliseconds limit) override {
        const auto start = Clock::now();
        const bool readable = inner_->waitReadable(limit);
        waited += Clock::now() - start;
        ++waits;
        return readable;
    }

    Clock::duration waited{};
    std::size_t written = 0;
    std::size_t waits = 0;  // pauses that waited on the connection

  private:
    std::unique_ptr<Connection> inner_;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Opens the port through the clocking connection; `clock` points at it afterwards.
std::unique_ptr<pyboard::Pyboard> open(const std::string& port, WaitClock*& clock) {
    platform::SerialSettings settings;
    settings.exclusive = true;
    auto link = std::make_unique<WaitClock>(
        std::make_unique<pyboard::SerialConnection>(platform::SerialPort::open(port, settings)));
    clock = link.get();
    return std::make_unique<pyboard::Pyboard>(std::move(link));
}

int execRate(const std::string& port, int executions) {
    WaitClock* clock;
    auto pyb = open(port, clock);
    pyb->enter_raw_repl(false);
    for (int i = 0; i < 50; ++i) pyb->exec_("pass");  // warm-up

    clock->waited = {};
    const auto napsBefore = platform::serialWaitNaps();
    const auto start = Clock::now();
    for (int i = 0; i < executions; ++i) pyb->exec_("pass");
    const auto total = Clock::now() - start;
    const auto naps = platform::serialWaitNaps() - napsBefore;
    pyb->exit_raw_repl();

    std::printf("executions          %d\n", executions);
    std::printf("per second          %.0f\n", executions / (ms(total) / 1000));
    std::printf("per execution       %.3f ms\n", ms(total) / executions);
    std::printf("waiting for board   %.3f ms\n", ms(clock->waited) / executions);
    std::printf("tool's own time     %.3f ms\n", ms(total - clock->waited) / executions);
    std::printf("timer naps          %.2f per execution\n", static_cast<double>(naps) / executions);
    return 0;
}

int copyTime(const std::string& port, const std::string& file, double baud) {
    WaitClock* clock;
    auto pyb = open(port, clock);
    pyb->enter_raw_repl(false);
    clock->written = 0;
    clock->waited = {};
    const auto start = Clock::now();
    pyboard::filesystem_command(*pyb, {"cp", file, ":copy"});
    const double took = ms(Clock::now() - start) / 1000;
    pyb->exit_raw_repl();
    const double wire = clock->written * 10 / baud;
    const double own = took - ms(clock->waited) / 1000;
    std::printf("result %zu %.3f %.3f %.3f %.4f\n", clock->written, wire, took, took / wire, own);
    return 0;
}

// The telnet transport pauses on itself, inside its reads: its waits are counted there.
pyboard::Pause countingPause(std::size_t& waits) {
    return [&waits, base = pyboard::defaultPause()](std::chrono::milliseconds length,
                                                    pyboard::Connection* wakeOn) {
        if (wakeOn) ++waits;
        base(length, wakeOn);
    };
}

int linkCopyTime(const std::string& kind, const std::string& where, const std::string& file) {
    std::size_t telnetWaits = 0;
    std::unique_ptr<pyboard::Connection> connection;
    if (kind == "telnet") {
        connection = std::make_unique<pyboard::TelnetToSerial>(
            "127.0.0.1", "micro", "quartz", 10.0, countingPause(telnetWaits),
            static_cast<unsigned short>(std::stoi(where)));
    } else {
        connection = std::make_unique<pyboard::ProcessToSerial>(where);
    }
    auto link = std::make_unique<WaitClock>(std::move(connection));
    WaitClock* clock = link.get();
    pyboard::Pyboard pyb(std::move(link));
    pyb.enter_raw_repl(false);
    clock->written = 0;
    clock->waited = {};
    clock->waits = 0;
    telnetWaits = 0;
    const auto start = Clock::now();
    pyboard::filesystem_command(pyb, {"cp", file, ":copy"});
    const double took = ms(Clock::now() - start) / 1000;
    pyb.exit_raw_repl();
    pyb.close();
    std::printf("result %zu %.3f %.3f %zu\n", clock->written, took, ms(clock->waited) / 1000,
                clock->waits + telnetWaits);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "link" && argc == 5) return linkCopyTime(argv[2], argv[3], argv[4]);
    if (mode == "exec" && argc >= 3) return execRate(argv[2], argc > 3 ? std::stoi(argv[3]) : 2000);
    if (mode == "cp" && argc == 5) return copyTime(argv[2], argv[3], std::stod(argv[4]));
    std::fprintf(
        stderr,
        "usage: pyboard_bench exec PORT [N] | cp PORT FILE BAUD | link telnet|exec WHERE FILE\n");
    return 2;
}
