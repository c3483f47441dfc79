#include "tests/bridge/server_fixture.h"

#include "bridge/asio.h"

namespace bridge::testing {

unsigned short freePort() {
    net::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

std::vector<platform::PortRecord> samplePorts() {
    return {
        {"ttyUSB0", "/dev/ttyUSB0", "USB-SERIAL CH340 (COM3)", "wch.cn", 6790, 29987},
        {"ttyACM0", "/dev/ttyACM0", "USB 串行设备 (COM4)", "", 12346, 4097},
        {"ttyS0", "/dev/ttyS0", "ttyS0", "", std::nullopt, std::nullopt},
    };
}

ServerTest::~ServerTest() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void ServerTest::startServer(std::unique_ptr<HardWare> link, const std::string& host,
                             std::vector<std::string> origins) {
    link_ = std::move(link);
    port = freePort();
    server_ =
        std::make_unique<CommandServer>(*link_, ServerOptions{host, port, std::move(origins)});
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { server_->run(); });
}

std::unique_ptr<HardWare> ServerTest::linuxWithPorts(std::vector<platform::PortRecord> ports) {
    return std::make_unique<HardWare>("Linux", [ports] { return ports; });
}

}  // namespace bridge::testing
