// The terminal program against the MicroPython peer behind a pseudo-terminal, typed to through
// its standard input (a pipe: its bytes go to the board as they are).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/child_process.h"
#include "tests/pyboard/micropython_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Terminal {
  public:
    explicit Terminal(const std::string& port)
        : child_(platform::ChildProcess::spawn(
              {.argv = {QORVEX_TERMINAL, "-serial", port, "-sercfg", "115200"},
               .newSession = true,
               .pipeStdin = true,
               .pipeStdout = true,
               .mergeStderr = true})) {}
    ~Terminal() {
        if (ended_) return;
        child_.signalGroup(SIGTERM);
        child_.wait();
    }

    void type(const std::string& bytes) { child_.writeStdin(bytes); }

    // Ends its input; returns its exit status.
    int endInput() {
        child_.closeStdin();
        char buffer[4096];
        while (child_.readStdout(buffer, sizeof buffer) > 0) {
        }
        ended_ = true;
        return child_.wait();
    }

    // Reads the output until it holds `text` after what earlier calls consumed; returns the
    // output up to and including it. Fails the test after `limit`.
    std::string until(const std::string& text, std::chrono::seconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            auto at = seen_.find(text, consumed_);
            if (at != std::string::npos) {
                std::string part = seen_.substr(consumed_, at + text.size() - consumed_);
                consumed_ = at + text.size();
                return part;
            }
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "no \"" << text << "\" in: " << seen_.substr(consumed_);
                return {};
            }
            if (!child_.stdoutReadable(100)) continue;
            char buffer[4096];
            std::size_t n = child_.readStdout(buffer, sizeof buffer);
            if (n == 0) {
                ADD_FAILURE() << "the terminal ended; it said: " << seen_;
                return {};
            }
            seen_.append(buffer, n);
        }
    }

    // Knocks until the board's prompt shows.
    void awaitPrompt() {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            type("\r");
            const auto start = seen_.size();
            const auto wait = Clock::now() + 300ms;
            while (Clock::now() < wait && seen_.find(">>> ", start) == std::string::npos) {
                if (!child_.stdoutReadable(50)) continue;
                char buffer[4096];
                std::size_t n = child_.readStdout(buffer, sizeof buffer);
                if (n == 0) break;
                seen_.append(buffer, n);
            }
            if (seen_.find(">>> ", start) != std::string::npos) {
                consumed_ = seen_.size();
                return;
            }
        }
        ADD_FAILURE() << "no prompt in: " << seen_;
    }

  private:
    platform::ChildProcess child_;
    std::string seen_;
    std::size_t consumed_ = 0;
    bool ended_ = false;
};

// A board behind socat at `port` that is left alone as it starts (a SerialBoard knocks on its
// port, which a terminal waiting for the port may hold already).
class QuietBoard {
  public:
    QuietBoard(const std::filesystem::path& root, const std::string& port)
        : socat_(platform::ChildProcess::spawn(
              {.argv = {"socat", "-d", "-d", "pty,raw,echo=0,link=" + port,
                        "EXEC:node " + peer::boardScript() + " " + root.string()},
               .newSession = true,
               .pipeStdout = true,
               .mergeStderr = true})) {}
    ~QuietBoard() {
        socat_.signalGroup(SIGTERM);
        socat_.wait();
    }

  private:
    platform::ChildProcess socat_;
};

// Each step waits for output only its own input can cause: the prompts that knocking leaves
// behind come at any time.
TEST(TerminalProgram, ShowsTheResultOfATypedExpressionAndTheBoardsUtf8Whole) {
    support::TempFolder dir;
    peer::SerialBoard board(dir.path());
    Terminal terminal(board.port());
    terminal.until("Qorvex terminal (Ctrl-] ends it)\r\n");
    terminal.awaitPrompt();
    terminal.type("6*7\r");
    terminal.until("\r\n42\r\n");
    // A long line of three-byte characters: the reads split it in many places. (Written as
    // escapes: the peer's line editor takes ASCII only.)
    terminal.type("print('<' + '\\u4e2d\\u6587' * 1500 + '>')\r");
    std::string expected = "\r\n<";
    for (int i = 0; i < 1500; ++i) expected += "中文";
    terminal.until(expected + ">\r\n");
}

TEST(TerminalProgram, CtrlCGoesToTheBoardAndTheTerminalGoesOn) {
    support::TempFolder dir;
    peer::SerialBoard board(dir.path());
    Terminal terminal(board.port());
    terminal.awaitPrompt();
    // The peer cannot stop running code, so the interrupt stops a loop being typed in: the
    // loop never runs, and the board takes the next line.
    terminal.type("while True:\r");
    terminal.until("\r\n... ");
    terminal.type("\x03");
    terminal.type("1+1\r");
    terminal.until("\r\n2\r\n");
}

TEST(TerminalProgram, TheEndOfItsInputEndsIt) {
    support::TempFolder dir;
    peer::SerialBoard board(dir.path());
    Terminal terminal(board.port());
    terminal.awaitPrompt();
    terminal.type("6*7\r");
    terminal.until("\r\n42\r\n");
    EXPECT_EQ(terminal.endInput(), 0);
}

TEST(TerminalProgram, TellsAVanishedPortAndReattachesWhenItIsBack) {
    support::TempFolder dir;
    support::TempFolder linkDir;
    const std::string port = (linkDir.path() / "port").string();
    auto board = std::make_unique<peer::SerialBoard>(dir.path(), port);
    Terminal terminal(port);
    terminal.awaitPrompt();
    board.reset();  // unplugged
    terminal.until("[" + port + " is gone; waiting for it to come back]\r\n");
    QuietBoard back(dir.path(), port);
    terminal.until("[" + port + " is back]\r\n");
    terminal.awaitPrompt();
    terminal.type("2+2\r");
    terminal.until("\r\n4\r\n");
}

TEST(TerminalProgram, APortThatCannotBeOpenedIsToldAndEndsTheRun) {
    auto child = platform::ChildProcess::spawn(
        {.argv = {QORVEX_TERMINAL, "-serial", "/dev/qorvex-no-such-port"},
         .pipeStdin = true,
         .pipeStdout = true,
         .mergeStderr = true});
    std::string said;
    char buffer[512];
    while (std::size_t n = child.readStdout(buffer, sizeof buffer)) said.append(buffer, n);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(said.find("Cannot open /dev/qorvex-no-such-port: "), std::string::npos) << said;
}

}  // namespace
