/*
 * Gives the flasher tests their surroundings: a scratch folder per test, the simulated ESP32-C3
 * ROM program started on a pseudo-terminal, and the built esptool run to completion with its
 * output captured. RomPeer spawns the peer in a new session and polls until the peer's link path
 * exists, so a test may open the link as soon as construction returns. stop() signals the peer's
 * group only while it still runs, then reaps it; it is safe to call again and is also what the
 * destructor does. runTool reads all merged output before waiting and splits it into lines.
 * c3Image builds a repeatable image from a fixed seed.
 */
#include "tests/flasher/rom_peer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

namespace flasher::testing {

TempFolder::TempFolder() {
    // Combined with the process id, the counter gives each TempFolder in one run its own path.
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("qorvex-flasher-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears anything an earlier run with the same process id and counter left behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

RomPeer::RomPeer(const std::filesystem::path& link, const std::vector<std::string>& options)
    : link_(link.string()) {
    platform::SpawnOptions spawn;
    spawn.argv = {std::string(QORVEX_TEST_PEERS) + "/esp32c3-rom/rom-on-pty", link_};
    spawn.argv.insert(spawn.argv.end(), options.begin(), options.end());
    spawn.newSession = true;
    child_.emplace(platform::ChildProcess::spawn(spawn));
    // Polls every 20 ms for up to 20 s until the peer has created its link path.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(link_)) {
        // A peer that exited early, or a timeout, is stopped and reaped here, because the
        // destructor does not run when the constructor throws.
        if (child_->tryWait() || std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("the ROM peer did not come up at " + link_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RomPeer::~RomPeer() {
    stop();
}

void RomPeer::stop() {
    if (!child_) return;
    // wait() reaps the child either way, and reset() turns later stop() calls into no-ops.
    if (!child_->tryWait()) child_->signalGroup(SIGTERM);
    child_->wait();
    child_.reset();
}

ToolRun runTool(const std::vector<std::string>& args) {
    platform::SpawnOptions spawn;
    spawn.argv = {std::string(QORVEX_DIST_DIR) + "/esptool"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.pipeStdout = true;
    spawn.mergeStderr = true;
    auto child = platform::ChildProcess::spawn(spawn);
    std::string output;
    char buffer[4096];
    while (std::size_t n = child.readStdout(buffer, sizeof buffer)) output.append(buffer, n);
    ToolRun run;
    run.status = child.wait();
    std::size_t start = 0;
    // Splits on '\n': "a\nb" gives {"a", "b"}, and "a\n" gives {"a"} because the check below skips
    // an empty tail.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        run.lines.push_back(output.substr(start, end - start));
    }
    if (start < output.size()) run.lines.push_back(output.substr(start));
    return run;
}

std::string readBinary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBinary(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string c3Image(std::size_t size, std::uint8_t chipId) {
    // The fixed seed makes every call with the same size produce the same bytes.
    std::mt19937 random(7);
    std::string image(size, '\0');
    // Random bytes hold 0xC0 and 0xDB often enough to exercise the escapes.
    for (auto& c : image) c = static_cast<char>(random());
    // The extended header as a build leaves it: the chip id, no minimum chip revision.
    std::fill(image.begin() + 8, image.begin() + 24, '\0');
    image[0] = '\xE9';
    // The chip id sits at byte 12, inside the zeroed range, so it has to be written after the
    // fill.
    image[12] = static_cast<char>(chipId);
    return image;
}

}  // namespace flasher::testing
