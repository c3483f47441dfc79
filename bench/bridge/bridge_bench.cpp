// Measures the bridge: start to listening, getPort round trips, idle CPU, resident memory.
// usage: bridge_bench            (needs port 9090 free; prints a table on standard error)
//        bridge_bench messages   the memory that hostile messages cost the program
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/commands/hardware.h"
#include "bridge/server/asio.h"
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

platform::ChildProcess startProgram(const std::string& program) {
    platform::SpawnOptions options;
    options.argv = {"env", "QT_QPA_PLATFORM=offscreen", program};
    options.newSession = true;
    options.pipeStdout = true;
    options.mergeStderr = true;
    return platform::ChildProcess::spawn(options);
}

void stopProgram(platform::ChildProcess& child) {
    child.signalGroup(SIGKILL);
    child.wait();
}

bool canConnect(unsigned short port) {
    net::io_context context;
    tcp::socket socket(context);
    error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// Milliseconds from spawning the program until its port accepts a connection.
double startToListening() {
    auto start = Clock::now();
    auto child = startProgram(QORVEX_DIST_DIR "/qorvex");
    while (!canConnect(kServerPort)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double elapsed = ms(Clock::now() - start);
    stopProgram(child);
    return elapsed;
}

// Round trips of getPort against an in-process server.
std::vector<double> roundTrips(PortLister lister, int count) {
    HardWare link("Linux", std::move(lister), [](const std::vector<std::string>&) {});
    unsigned short port;
    {
        net::io_context context;
        tcp::acceptor probe(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    CommandServer server(link, ServerOptions{"127.0.0.1", port, {}});
    if (!server.listen()) throw std::runtime_error("cannot listen");
    std::thread thread([&] { server.run(); });

    net::io_context context;
    WebSocket client(context);
    beast::get_lowest_layer(client).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    client.handshake("127.0.0.1:" + std::to_string(port), "/");
    const std::string message = R"({"cmd":"getPort","device":"ESP32C3"})";
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        beast::flat_buffer buffer;
        auto start = Clock::now();
        client.write(net::buffer(message));
        client.read(buffer);
        times.push_back(ms(Clock::now() - start));
    }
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
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) result.ticks += std::stol(field);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) result.residentKb = std::stol(line.substr(6));
    }
    return result;
}

// Starts `program`, lets it settle, and returns its resident memory and ticks over `idle`.
std::pair<long, long> idleUse(const std::string& program, std::chrono::seconds idle) {
    auto child = startProgram(program);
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
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Sends `message` to a fresh program and gives its resident memory before and its peak while
// it handled the message, in kB, and what came back.
struct MessageCost {
    long beforeKb, peakKb;
    std::string outcome;
};

MessageCost messageCost(const std::string& message) {
    auto child = startProgram(QORVEX_DIST_DIR "/qorvex");
    // The program prints each message: its console must be read.
    std::thread drain([&child] {
        char buffer[65536];
        while (child.readStdout(buffer, sizeof buffer) > 0) {
        }
    });
    while (!canConnect(kServerPort)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    net::io_context context;
    WebSocket client(context);
    client.read_message_max(256 * 1024 * 1024);
    client.auto_fragment(false);
    beast::get_lowest_layer(client).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), kServerPort));
    client.handshake("localhost:9090", "/");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    { std::ofstream("/proc/" + std::to_string(child.pid()) + "/clear_refs") << "5"; }
    MessageCost cost{statusKb(child.pid(), "VmRSS"), 0, ""};
    client.write(net::buffer(message));
    beast::flat_buffer reply;
    error_code ec;
    client.read(reply, ec);
    cost.outcome = ec ? "closed, code " + std::to_string(client.reason().code)
                      : "reply of " + std::to_string(reply.size()) + " bytes";
    cost.peakKb = statusKb(child.pid(), "VmHWM");
    stopProgram(child);
    drain.join();
    return cost;
}

void messageCosts() {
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
    const std::pair<const char*, const std::string*> cases[] = {
        {"device of 7.9 million zeros", &zeros},
        {"port of 3.9 million 4-byte characters, unknown cmd", &wide},
        {"file of 3.9 million 4-byte characters, getPort", &program},
        {"unknown cmd of 15.8 million 0x7F bytes", &command},
        {"device a number of 15.8 million digits", &number},
        {"unknown cmd, a member of 15.8 million bytes (console line)", &padded},
    };
    for (const auto& [name, message] : cases) {
        auto cost = messageCost(*message);
        std::cerr << name << " (" << message->size() << " bytes): resident " << cost.beforeKb
                  << " kB before, peak " << cost.peakKb << " kB (+" << cost.peakKb - cost.beforeKb
                  << " kB); " << cost.outcome << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The server's console lines would swamp the figures.
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    if (argc > 1 && std::string(argv[1]) == "messages") {
        messageCosts();
        return 0;
    }

    std::vector<double> starts;
    for (int i = 0; i < 10; ++i) starts.push_back(startToListening());
    std::cerr << "start to listening (10 starts): median " << percentile(starts, 0.5) << " ms, max "
              << percentile(starts, 1.0) << " ms\n";

    auto stubbed = roundTrips(
        [] {
            return std::vector<platform::PortRecord>{
                {"ttyUSB0", "/dev/ttyUSB0", "USB-SERIAL CH340", "", 6790, 29987}};
        },
        5000);
    std::cerr << "getPort round trip, enumeration stubbed (5000): p50 " << percentile(stubbed, 0.5)
              << " ms, p99 " << percentile(stubbed, 0.99) << " ms\n";
    auto real = roundTrips(platform::listSerialPorts, 1000);
    std::cerr << "getPort round trip, real enumeration (1000): p50 " << percentile(real, 0.5)
              << " ms, p99 " << percentile(real, 0.99) << " ms\n";

    auto [qorvexKb, qorvexTicks] = idleUse(QORVEX_DIST_DIR "/qorvex", std::chrono::seconds(10));
    auto [emptyKb, emptyTicks] = idleUse(EMPTY_QT_APP, std::chrono::seconds(1));
    std::cerr << "idle qorvex over 10 s: " << qorvexTicks << " CPU ticks\n";
    std::cerr << "resident memory: qorvex " << qorvexKb << " kB, empty Qt app " << emptyKb
              << " kB, difference " << (qorvexKb - emptyKb) << " kB\n";
    (void)emptyTicks;
}
