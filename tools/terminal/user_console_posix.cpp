/*
 * Puts the user's side of the terminal on POSIX descriptors 0 and 1. When standard output is a
 * terminal, the console sets its title with an escape sequence. When standard input is a terminal,
 * the console switches it to raw mode, keeping the old settings in file-level state that both the
 * destructor and the signal handler put back. The keyboard polls standard input without waiting:
 * from a terminal it cuts the input at the quit byte, and from a pipe or file the end of input
 * ends the session. The screen writes every byte, waiting while the descriptor would block.
 */
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tools/terminal/keys.h"
#include "tools/terminal/user_console.h"

namespace terminal {
namespace {

// The terminal's settings before ours, put back however the program ends.
termios saved;
// Set only once raw mode took effect, so nothing is written back when stdin is no terminal or the
// settings could not be read or set.
bool rawMode = false;

void restoreTerminal() {
    if (rawMode) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// Ends with 128 plus the signal number, so SIGINT (2) gives 130; _exit and tcsetattr can both be
// called from a signal handler.
void restoreAndEnd(int signal) {
    restoreTerminal();
    ::_exit(128 + signal);
}

// A write may take only part of the bytes, so the rest is written until none is left.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // A non-blocking descriptor reports EAGAIN when full; poll waits until it can be
            // written instead of spinning.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "write to the screen");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class PosixScreen : public Screen {
  public:
    void show(std::string_view bytes) override { writeAll(STDOUT_FILENO, bytes); }
};

class PosixKeyboard : public Keyboard {
  public:
    explicit PosixKeyboard(bool terminal) : terminal_(terminal) {}

    Typed take() override {
        Typed typed;
        // The end of the input ends the session, as closing the terminal's window does.
        typed.quit = ended_;
        if (ended_) return typed;
        // A zero timeout makes take return at once when nothing has been typed.
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // A poll error is treated like no input.
        if (::poll(&p, 1, 0) <= 0) return typed;
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A read of zero bytes is the end of input, and any error other than EINTR or EAGAIN ends
        // it as well; ended_ keeps every later call returning quit.
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return typed;
            ended_ = typed.quit = true;
            return typed;
        }
        typed.bytes.assign(buffer, static_cast<std::size_t>(n));
        if (terminal_) {
            // The terminal emulator already sends what the keys mean; only Ctrl-] is ours.
            std::size_t quit = typed.bytes.find(kQuitByte);
            if (quit != std::string::npos) {
                typed.bytes.resize(quit);
                typed.quit = true;
            }
        }
        return typed;
    }

    void waitForKey() override {
        if (!terminal_) return;
        char c;
        // Raw mode makes a single byte one key; the read is retried only when a signal interrupted
        // it.
        while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
        }
    }

  private:
    bool terminal_;
    bool ended_ = false;
};

class PosixConsole : public UserConsole {
  public:
    explicit PosixConsole(const std::string& title) : keyboard_(::isatty(STDIN_FILENO)) {
        // Only for a terminal, so piped output carries no escape sequence.
        if (::isatty(STDOUT_FILENO)) writeAll(STDOUT_FILENO, "\x1b]0;" + title + "\x07");
        if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios raw = saved;
            ::cfmakeraw(&raw);
            if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) rawMode = true;
            // With the keys' signals off, these signals come from outside; each restores the saved
            // settings before ending.
            for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::signal(s, restoreAndEnd);
        }
    }
    ~PosixConsole() override { restoreTerminal(); }

    Screen& screen() override { return screen_; }
    Keyboard& keyboard() override { return keyboard_; }

  private:
    PosixScreen screen_;
    PosixKeyboard keyboard_;
};

}  // namespace

std::unique_ptr<UserConsole> UserConsole::open(const std::string& title) {
    return std::make_unique<PosixConsole>(title);
}

}  // namespace terminal
