// Measures the bridge: start to listening, getPort round trips, idle CPU, resident memory.
// usage: bridge_bench            (needs port 9090 free; prints a table on standard error)
//        bridge_bench messages   the memory that hostile messages cost the program
//        bridge_bench parse      how fast command messages are read
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/commands/hardware.h"
#include "bridge/server/asio.h"
#include "bridge/server/messages.h"
#include "bridge/server/server.h"
#include "platform/child_process.h"

using namespace bridge;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The program runs under env so that QT_QPA_PLATFORM=offscreen reaches it and it needs no display.
// The new session lets stopProgram signal the whole group, and stderr is merged into the piped
// stdout.
platform::ChildProcess startProgram(const std::string& program) {
    platform::SpawnOptions options;
    options.argv = {"env", "QT_QPA_PLATFORM=offscreen", program};
    options.newSession = true;
    options.pipeStdout = true;
    options.mergeStderr = true;
    return platform::ChildProcess::spawn(options);
}

// Kills the whole process group, then waits so that the child is reaped before the next start
// needs the port.
void stopProgram(platform::ChildProcess& child) {
    child.signalGroup(SIGKILL);
    child.wait();
}

// Makes one blocking connection attempt to the loopback address. It is true only if that attempt
// succeeds, and the socket closes when the function returns.
bool canConnect(unsigned short port) {
    net::io_context context;
    tcp::socket socket(context);
    error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// Milliseconds from spawning the program until its port accepts a connection.
double startToListening() {
    // The clock starts before the spawn, so process creation counts toward the figure. The 200 µs
    // polling adds at most about one poll interval plus a connect.
    auto start = Clock::now();
    auto child = startProgram(QORVEX_DIST_DIR "/qorvex");
    while (!canConnect(kServerPort)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double elapsed = ms(Clock::now() - start);
    stopProgram(child);
    return elapsed;
}

// Round trips of getPort against an in-process server.
std::vector<double> roundTrips(PortLister lister, int count) {
    // The callback that takes a vector of strings does nothing, so only the lister's work and the
    // server's handling are timed.
    HardWare link("Linux", std::move(lister), [](const std::vector<std::string>&) {});
    unsigned short port;
    {
        net::io_context context;
        // Binding to port 0 lets the system choose a free port. The probe acceptor closes at the
        // end of this block, so the server can bind the same port.
        tcp::acceptor probe(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    CommandServer server(link, ServerOptions{"127.0.0.1", port, {}});
    // listen must succeed before run starts on its own thread, and the thread reads the server by
    // reference.
    if (!server.listen()) throw std::runtime_error("cannot listen");
    std::thread thread([&] { server.run(); });

    net::io_context context;
    WebSocket client(context);
    beast::get_lowest_layer(client).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // The handshake's host string must carry the port chosen above.
    client.handshake("127.0.0.1:" + std::to_string(port), "/");
    const std::string message = R"({"cmd":"getPort","device":"ESP32C3"})";
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        // A fresh buffer for each round keeps one reply from piling onto the last.
        beast::flat_buffer buffer;
        auto start = Clock::now();
        client.write(net::buffer(message));
        client.read(buffer);
        times.push_back(ms(Clock::now() - start));
    }
    // Closing the client, stopping the server and only then joining means the join cannot wait
    // forever on a live run loop.
    client.close(websocket::close_code::normal);
    server.stop();
    thread.join();
    return times;
}

struct ProcessUse {
    long ticks = 0;  // user + system clock ticks
    long residentKb = 0;
};

ProcessUse use(long pid) {
    ProcessUse result;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may itself contain spaces or brackets, so parsing starts two
    // characters after the last ')'. That position is field 3, and the loop counts from there so
    // that fields 14 and 15 (user and system ticks) are summed.
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) result.ticks += std::stol(field);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // std::stol skips the spaces after "VmRSS:" and stops at " kB".
        if (line.starts_with("VmRSS:")) result.residentKb = std::stol(line.substr(6));
    }
    return result;
}

// Starts `program`, lets it settle, and returns its resident memory and ticks over `idle`.
std::pair<long, long> idleUse(const std::string& program, std::chrono::seconds idle) {
    auto child = startProgram(program);
    // The second of settling keeps start-up work out of the idle ticks. Resident memory is taken
    // from the later sample.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The child is `env`, which has exec'd the program under the same id.
    ProcessUse before = use(child.pid());
    std::this_thread::sleep_for(idle);
    ProcessUse after = use(child.pid());
    stopProgram(child);
    return {after.residentKb, after.ticks - before.ticks};
}

long statusKb(long pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is parsed after "Field:", and -1 comes back when the field is absent.
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Sends `message` to a fresh program and gives its resident memory before and its peak while
// it handled the message, in kB, and what came back. With `oneByteFrames` the message goes as a
// text frame of its first byte and a continuation frame for each further byte.
struct MessageCost {
    long beforeKb, peakKb;
    std::string outcome;
};

// The frames of a client's message of one byte each: FIN only on the last, masked with a zero
// key.
std::string oneByteFrames(const std::string& message) {
    // Each frame is 7 bytes: the first byte, a length byte of 0x81 (mask bit and length 1), four
    // key bytes and the data byte. For "ab" the first frame starts with 0x01 (text, not final) and
    // the second with 0x80 (continuation, final). A one-byte message gives a single 0x81 frame.
    std::string frames;
    frames.reserve(message.size() * 7);
    for (std::size_t i = 0; i < message.size(); ++i) {
        const bool last = i + 1 == message.size();
        frames += static_cast<char>((last ? 0x80 : 0x00) | (i == 0 ? 0x01 : 0x00));
        frames += static_cast<char>(0x81);
        frames.append(4, '\0');
        frames += message[i];
    }
    return frames;
}

MessageCost messageCost(const std::string& message, bool oneByte = false) {
    auto child = startProgram(QORVEX_DIST_DIR "/qorvex");
    // The program prints each message: its console must be read.
    std::thread drain([&child] {
        char buffer[65536];
        // The loop ends once stopProgram kills the child and the read returns zero or less, which
        // lets drain.join finish.
        while (child.readStdout(buffer, sizeof buffer) > 0) {
        }
    });
    while (!canConnect(kServerPort)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    net::io_context context;
    WebSocket client(context);
    // The client's limit is raised so that a large reply is not refused. auto_fragment(false)
    // makes the ordinary write send the message as one frame.
    client.read_message_max(256 * 1024 * 1024);
    client.auto_fragment(false);
    beast::get_lowest_layer(client).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), kServerPort));
    client.handshake("localhost:9090", "/");
    // The pause lets the program settle after the handshake before the baseline is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    { std::ofstream("/proc/" + std::to_string(child.pid()) + "/clear_refs") << "5"; }
    MessageCost cost{statusKb(child.pid(), "VmRSS"), 0, ""};
    if (oneByte) {
        // These prebuilt frames go straight to the TCP socket, bypassing the WebSocket stream's
        // own framing.
        net::write(beast::get_lowest_layer(client).socket(), net::buffer(oneByteFrames(message)));
    } else {
        client.write(net::buffer(message));
    }
    beast::flat_buffer reply;
    error_code ec;
    client.read(reply, ec);
    // On a read error the outcome reports the close code the server sent. Otherwise it reports the
    // size of the reply.
    cost.outcome = ec ? "closed, code " + std::to_string(client.reason().code)
                      : "reply of " + std::to_string(reply.size()) + " bytes";
    // The peak is read while the child is still alive, before stopProgram removes its /proc entry.
    cost.peakKb = statusKb(child.pid(), "VmHWM");
    stopProgram(child);
    drain.join();
    return cost;
}

void messageCosts() {
    // Each message grows in fixed steps until it just passes its limit. Here the 22-byte prefix
    // gains ",0" each step, so about 7.9 million zeros end up in the array.
    std::string zeros = R"({"cmd":"x","device":[0)";
    while (zeros.size() < 15'800'000) zeros += ",0";
    zeros += "]}";
    std::string wide = R"({"cmd":"x","device":1,"port":")";
    while (wide.size() < 15'600'000) wide += "\xF0\x9F\x98\x80";
    wide += R"("})";
    std::string program = R"({"cmd":"getPort","device":1,"file":")";
    while (program.size() < 15'600'000) program += "\xF0\x9F\x98\x80";
    program += R"("})";
    std::string command = R"({"device":1,"cmd":")" + std::string(15'800'000, '\x7f') + R"("})";
    std::string number = R"({"cmd":"x","device":)" + std::string(15'800'000, '7') + "}";
    std::string padded =
        R"({"cmd":"x","device":1,"pad":")" + std::string(15'800'000, '#') + R"("})";
    std::string key = R"({")" + std::string(15'800'000, 'a') + R"(" x)";
    std::string escape =
        R"({"cmd":"x","device":1,"pad":")" + std::string(15'800'000, 'a') + R"(\q"})";
    std::string control =
        R"({"cmd":"x","device":1,"pad":")" + std::string(15'800'000, 'a') + "\x01\"}";
    struct Case {
        const char* name;
        const std::string* message;
        bool oneByteFrames = false;
    };
    const Case cases[] = {
        {"device of 7.9 million zeros", &zeros},
        {"port of 3.9 million 4-byte characters, unknown cmd", &wide},
        {"file of 3.9 million 4-byte characters, getPort", &program},
        {"unknown cmd of 15.8 million 0x7F bytes", &command},
        {"unknown cmd of 15.8 million 0x7F bytes, 1-byte frames", &command, true},
        {"device a number of 15.8 million digits", &number},
        {"unknown cmd, a member of 15.8 million bytes (console line)", &padded},
        {"a key of 15.8 million bytes, then a syntax error", &key},
        {"a string of 15.8 million bytes ending in a bad escape", &escape},
        {"a string of 15.8 million bytes ending in a control character", &control},
    };
    // When BENCH_CASE is set, only cases whose name contains it run. Unset, every case runs.
    const char* only = std::getenv("BENCH_CASE");
    for (const auto& [name, message, oneByte] : cases) {
        if (only != nullptr && std::string(name).find(only) == std::string::npos) continue;
        auto cost = messageCost(*message, oneByte);
        std::cerr << name << " (" << message->size() << " bytes): resident " << cost.beforeKb
                  << " kB before, peak " << cost.peakKb << " kB (+" << cost.peakKb - cost.beforeKb
                  << " kB); " << cost.outcome << "\n";
    }
}

// How fast parseCommand reads a getPort message and a run message with a 1 MB program: the
// best of five rounds.
void parseSpeed() {
    const std::string small = R"({"cmd":"getPort","device":"ESP32C3"})";
    std::string program;
    while (program.size() < 1'000'000) program += "print('hello, board')\\n";
    const std::string large =
        R"({"cmd":"run","device":"ESP32C3","port":"/dev/ttyUSB0","file":")" + program + R"("})";
    auto best = [](const std::string& message, int count) {
        // Each round's time is divided by its count, and the smallest per-message time across the
        // five rounds is kept.
        double fastest = 1e300;
        for (int round = 0; round < 5; ++round) {
            auto start = Clock::now();
            for (int i = 0; i < count; ++i) parseCommand(message);
            fastest = std::min(fastest, ms(Clock::now() - start) / count);
        }
        return fastest;
    };
    const double smallMs = best(small, 100'000);
    const double largeMs = best(large, 20);
    // smallMs × 1e6 converts milliseconds to nanoseconds. The rate is bytes ÷ ms ÷ 1000, so
    // 1,000,000 bytes in 2 ms reads as 500 MB/s.
    std::cerr << "parse getPort (" << small.size() << " bytes): " << smallMs * 1e6
              << " ns\nparse run with a 1 MB program (" << large.size() << " bytes): " << largeMs
              << " ms, " << static_cast<double>(large.size()) / largeMs / 1e3 << " MB/s\n";
}

}  // namespace

int main(int argc, char** argv) {
    // The server's console lines would swamp the figures.
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    // stdout now goes to /dev/null, so every figure is printed on stderr.
    if (argc > 1 && std::string(argv[1]) == "messages") {
        messageCosts();
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "parse") {
        parseSpeed();
        return 0;
    }

    std::vector<double> starts;
    // Ten starts give a median at index 4, and the maximum is the last sorted value.
    for (int i = 0; i < 10; ++i) starts.push_back(startToListening());
    std::cerr << "start to listening (10 starts): median " << percentile(starts, 0.5) << " ms, max "
              << percentile(starts, 1.0) << " ms\n";

    // The stub returns one fixed record, which keeps port enumeration out of these round trips.
    auto stubbed = roundTrips(
        [] {
            return std::vector<platform::PortRecord>{
                {"ttyUSB0", "/dev/ttyUSB0", "USB-SERIAL CH340", "", 6790, 29987}};
        },
        5000);
    std::cerr << "getPort round trip, enumeration stubbed (5000): p50 " << percentile(stubbed, 0.5)
              << " ms, p99 " << percentile(stubbed, 0.99) << " ms\n";
    // Here each getPort runs the platform's real serial-port listing.
    auto real = roundTrips(platform::listSerialPorts, 1000);
    std::cerr << "getPort round trip, real enumeration (1000): p50 " << percentile(real, 0.5)
              << " ms, p99 " << percentile(real, 0.99) << " ms\n";

    auto [qorvexKb, qorvexTicks] = idleUse(QORVEX_DIST_DIR "/qorvex", std::chrono::seconds(10));
    // The empty Qt app idles only one second because only its resident memory is reported.
    auto [emptyKb, emptyTicks] = idleUse(EMPTY_QT_APP, std::chrono::seconds(1));
    std::cerr << "idle qorvex over 10 s: " << qorvexTicks << " CPU ticks\n";
    std::cerr << "resident memory: qorvex " << qorvexKb << " kB, empty Qt app " << emptyKb
              << " kB, difference " << (qorvexKb - emptyKb) << " kB\n";
    (void)emptyTicks;
}
