// A board that falls silent in the middle of a `run`: the real board tool in-process, the real
// MicroPython peer behind a pseudo-terminal whose bytes the test relays, so that it can stop the
// board's process (SIGSTOP) at a chosen step of the copy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "tests/bridge/run_messages.h"
#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/pyboard/micropython_peer.h"
#include "tools/pyboard/cli.h"
#include "tools/pyboard/pause.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using testing::runMessage;
using testing::runReply;
using testing::WsClient;

// The MicroPython peer on pipes, its serial end a pseudo-terminal served by a relay thread. The
// relay stops the board's process just before it passes on the board tool's `stopAt`-th
// raw-paste request, so the request waits, unanswered, on a board that says nothing.
class StoppableBoard {
  public:
    StoppableBoard(const std::filesystem::path& root, int stopAt)
        : stopAt_(stopAt),
          node_(platform::ChildProcess::spawn({.argv = {"node", peer::boardScript(), root.string()},
                                               .newSession = true,
                                               .pipeStdin = true,
                                               .pipeStdout = true})) {
        try {
            openLine();
            if (!awaitPrompt()) throw std::runtime_error("the board did not come up");
            if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        } catch (...) {
            end();
            throw;
        }
        relay_ = std::thread([this] { relay(); });
    }
    ~StoppableBoard() { end(); }
    StoppableBoard(const StoppableBoard&) = delete;
    StoppableBoard& operator=(const StoppableBoard&) = delete;

    const std::string& port() const { return port_; }
    bool stopped() const { return *stopped_; }
    // Outlives the board, for a run that might still look at it.
    std::shared_ptr<const std::atomic<bool>> stoppedFlag() const { return stopped_; }

  private:
    static constexpr std::string_view rawPasteRequest =
        "\x05"
        "A\x01";

    void openLine() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        port_ = ::ptsname(master_);
        // Held open so that the line stays up between the board tool's openings.
        slave_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
    }

    // Knocks until the board shows its prompt: it takes a moment to start.
    bool awaitPrompt() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string seen;
        while (seen.find(">>> ") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            node_.writeStdin("\r\x03");
            if (!node_.stdoutReadable(100)) continue;
            char buffer[256];
            const std::size_t n = node_.readStdout(buffer, sizeof buffer);
            if (n == 0) return false;
            seen.append(buffer, n);
        }
        return seen.find(">>> ") != std::string::npos;
    }

    // A board that has gone makes its pipe's writes fail; the relay then ends, and no SIGPIPE
    // takes the whole test program with it.
    void relay() {
        sigset_t pipeSignal;
        ::sigemptyset(&pipeSignal);
        ::sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        try {
            relayBytes();
        } catch (const std::exception&) {
        }
    }

    void relayBytes() {
        bool boardOpen = true;
        while (true) {
            pollfd p[] = {{wake_[0], POLLIN, 0},
                          {master_, POLLIN, 0},
                          {boardOpen ? node_.stdoutFd() : -1, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) continue;
            if (p[0].revents) return;
            char buffer[4096];
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) toBoard(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            if (p[2].revents) {
                const std::size_t n = node_.readStdout(buffer, sizeof buffer);
                if (n == 0) boardOpen = false;
                for (std::size_t at = 0; at < n;) {
                    const ssize_t w = ::write(master_, buffer + at, n - at);
                    if (w <= 0) return;
                    at += static_cast<std::size_t>(w);
                }
            }
        }
    }

    void toBoard(std::string_view bytes) {
        sent_ += bytes;
        for (std::size_t at; (at = sent_.find(rawPasteRequest, scanned_)) != std::string::npos;) {
            scanned_ = at + rawPasteRequest.size();
            if (++requests_ == stopAt_) {
                ::kill(static_cast<pid_t>(node_.pid()), SIGSTOP);
                *stopped_ = true;
            }
        }
        node_.writeStdin(bytes);
    }

    // The relay stops before the board does, so it never writes to a board that has gone.
    void end() {
        if (ended_) return;
        ended_ = true;
        ::kill(static_cast<pid_t>(node_.pid()), SIGCONT);
        if (relay_.joinable()) {
            // A byte wakes the relay; a closed end would too.
            if (::write(wake_[1], "", 1) != 1) {
                ::close(wake_[1]);
                wake_[1] = -1;
            }
            relay_.join();
        }
        node_.signalGroup(SIGTERM);
        node_.wait();
        ::close(wake_[0]);
        ::close(wake_[1]);
        // The board tool, if still waiting on the line, sees it hang up.
        ::close(master_);
        ::close(slave_);
    }

    int stopAt_;
    platform::ChildProcess node_;
    int master_ = -1;
    int slave_ = -1;
    std::string port_;
    int wake_[2] = {-1, -1};
    std::thread relay_;
    std::string sent_;
    std::size_t scanned_ = 0;
    int requests_ = 0;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    bool ended_ = false;
};

class SilentBoardTest : public testing::InstalledServerTest {
  protected:
    // The board tool as the bridge runs it.
    void startWith(StoppableBoard& board) {
        startServer(std::make_unique<HardWare>(
            "Linux", [] { return testing::samplePorts(); },
            [pause = pauseFor(board)](const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds limit) {
                pyboard::main_within(limit, arguments, pause);
            }));
    }

    // Real pauses until the board is stopped; from then on the time-outs pass without
    // sleeping, each look counted.
    pyboard::Pause pauseFor(StoppableBoard& board) {
        return [this, stopped = board.stoppedFlag(), real = pyboard::defaultPause()](
                   std::chrono::milliseconds length, pyboard::Connection* wakeOn) {
            if (!*stopped) return real(length, wakeOn);
            ++silentPauses;
        };
    }

    std::atomic<int> silentPauses{0};
};

TEST_F(SilentBoardTest, ABoardStoppedMidCopyFailsTheRunAndTheNextCommandIsServed) {
    support::TempFolder root;
    // Requests: the file's opening, its first chunk, then the second chunk meets a stopped board.
    StoppableBoard board(root.path(), 3);
    startWith(board);
    installPeer("putty-standin", "PUTTY");
    const std::string program(1000, '#');

    WsClient client(15s);
    ASSERT_TRUE(client.connect(port).accepted);
    ASSERT_TRUE(client.sendText(runMessage(board.port(), program)));
    EXPECT_EQ(client.readText(), runReply(board.port(), "err"));
    EXPECT_TRUE(board.stopped());
    // One wait's budget of 10 s, and no more; its first looks may have come before the stop.
    EXPECT_LE(silentPauses, 999);
    EXPECT_GT(silentPauses, 900);
    EXPECT_EQ(testing::fileContent(root.path() / "main.py"), program.substr(0, 256));
    EXPECT_TRUE(console.waitForLine("could not enter raw repl"));
    EXPECT_TRUE(console.waitForLine("serial closed"));
    EXPECT_FALSE(fileExists("putty-args.txt"));

    WsClient other;
    ASSERT_TRUE(other.connect(port).accepted);
    ASSERT_TRUE(other.sendText(R"({"cmd":"getPort","device":1})"));
    EXPECT_NE(other.readText().find(R"("cmd": "getPort")"), std::string::npos);
}

}  // namespace
}  // namespace bridge
