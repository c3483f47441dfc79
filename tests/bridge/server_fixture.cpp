/*
 * Starts a CommandServer for each test on a loopback port picked just before listening, runs it on
 * a thread of its own, and stops and joins that thread when the fixture is destroyed. The server
 * holds a reference to the HardWare kept in link_, which is declared before server_ and so
 * outlives it. InstalledServerTest moves the process's working directory into a temporary folder
 * for the test and restores it afterwards. The remaining helpers read files and count, through
 * /proc, this process's unreaped children and open descriptors.
 */
#include "tests/bridge/server_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bridge/server/asio.h"

namespace bridge::testing {

// Throws rather than returning, so a test that reaches the board tool fails loudly instead of
// passing.
void noBoardTool(const std::vector<std::string>&, std::chrono::milliseconds) {
    throw std::logic_error("this test has no board tool");
}

unsigned short freePort() {
    net::io_context context;
    // Port 0 lets the system choose a free port; the acceptor closes when the function returns,
    // which leaves the port free for the server to bind.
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

// Stop is requested before joining so that run() on the server thread can return; joining first
// would wait on a loop that is still serving.
ServerTest::~ServerTest() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void ServerTest::startServer(std::unique_ptr<HardWare> link, const std::string& host,
                             std::vector<std::string> origins) {
    ServerOptions options;
    options.host = host;
    options.allowedOrigins = std::move(origins);
    startServer(std::move(link), std::move(options));
}

void ServerTest::startServer(std::unique_ptr<HardWare> link, ServerOptions options) {
    link_ = std::move(link);
    port = freePort();
    options.port = port;
    server_ = std::make_unique<CommandServer>(*link_, std::move(options));
    // If listen fails, the assertion returns at once and no thread is started, so the destructor
    // only stops the server.
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { server_->run(); });
}

std::unique_ptr<HardWare> ServerTest::linuxWithPorts(std::vector<platform::PortRecord> ports) {
    // The lambda holds its own copy of the records and returns a fresh copy on each enumeration.
    return std::make_unique<HardWare>(
        "Linux", [ports] { return ports; }, noBoardTool);
}

InstalledServerTest::InstalledServerTest() : previous_(std::filesystem::current_path()) {
    // The destructor body runs before folder is destroyed, so the working directory is restored
    // before the temporary folder goes away.
    std::filesystem::current_path(folder.path());
}

InstalledServerTest::~InstalledServerTest() {
    std::filesystem::current_path(previous_);
}

void InstalledServerTest::installPeer(const std::string& peer, const std::string& name,
                                      bool executable) {
    auto target = folder.path() / name;
    // Overwriting lets a test install a file again under a name that is already taken.
    std::filesystem::copy_file(std::filesystem::path(QORVEX_TEST_PEERS) / peer, target,
                               std::filesystem::copy_options::overwrite_existing);
    if (!executable) {
        // The permissions are replaced outright by owner read and write, which removes every
        // execute bit.
        std::filesystem::permissions(
            target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

std::string fileContent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // For a missing file the stream fails and nothing is inserted, so the result is an empty
    // string.
    content << in.rdbuf();
    return content.str();
}

std::string InstalledServerTest::fileText(const std::string& name) const {
    return fileContent(folder.path() / name);
}

bool InstalledServerTest::fileExists(const std::string& name) const {
    return std::filesystem::exists(folder.path() / name);
}

// Each /proc/<pid>/stat line reads "pid (comm) state ppid ...", and comm may itself hold spaces or
// parentheses. The fields are therefore read after the last ')'. For example, "77 (a) b) Z 900
// ..." gives state Z and parent 900, which counts when this process is 900. Entries without a
// readable stat, such as plain files in /proc, are skipped.
int zombieChildren() {
    int count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string content;
        if (!std::getline(stat, content)) continue;
        auto close = content.rfind(')');
        if (close == std::string::npos) continue;
        // Adding 2 skips the ')' and the space that follows it.
        std::istringstream fields(content.substr(close + 2));
        std::string state, parent;
        fields >> state >> parent;
        if (state == "Z" && parent == self) ++count;
    }
    return count;
}

int openDescriptors() {
    int count = 0;
    // The directory iteration itself holds a descriptor open while it lists, so that descriptor is
    // counted as well; compare counts that were taken the same way.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace bridge::testing
