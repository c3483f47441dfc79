/*
 * Redirects one file descriptor into a pipe and collects what arrives there, so a test can read
 * and wait on the process's console output. A reader thread appends each chunk to `captured_`
 * under `mutex_` and signals `changed_`; the wait methods block on that signal. `sync` sends a
 * marker through the same descriptor and waits until the reader has appended it, so `lines` and
 * `text` see all earlier output. The destructor puts the descriptor back and then writes
 * everything captured to the real stream.
 */
#include "tests/bridge/console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace bridge::testing {

ConsoleCapture::ConsoleCapture(int fd) : fd_(fd), stream_(fd == STDERR_FILENO ? stderr : stdout) {
    int fds[2];
    // Close-on-exec keeps programs this process starts from inheriting the write end, which would
    // keep the pipe open after the destructor.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Flushed before the switch, so text buffered earlier goes to the real output and not into the
    // capture.
    std::fflush(stream_);
    // Kept so the destructor can point `fd_` back at the original output.
    savedStdout_ = ::dup(fd_);
    ::dup2(fds[1], fd_);
    ::close(fds[1]);
    readEnd_ = fds[0];
    reader_ = std::thread([this] {
        char buffer[4096];
        ssize_t n;
        // The loop ends when `read` returns 0, once every write end is closed, or on an error.
        while ((n = ::read(readEnd_, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(mutex_);
            captured_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    });
}

// The order matters: restoring `fd_` is what lets the reader end, and `join` must finish before
// `captured_` is read without the lock.
ConsoleCapture::~ConsoleCapture() {
    std::fflush(stream_);
    ::dup2(savedStdout_, fd_);  // closes the pipe's last write end: the reader ends
    ::close(savedStdout_);
    reader_.join();
    ::close(readEnd_);
    // Whatever was captured, test failures included, still reaches the real output.
    std::fwrite(captured_.data(), 1, captured_.size(), stream_);
    std::fflush(stream_);
}

namespace {
// The leading control byte makes ordinary output unlikely to contain this marker.
const std::string kSentinel = "\x01console-capture-sync\n";
}

void ConsoleCapture::sync() {
    std::fflush(stream_);
    // The marker goes through the descriptor itself, after the flush, so it reaches the pipe
    // behind all earlier output. If the write fails, no wait is done.
    if (::write(fd_, kSentinel.data(), kSentinel.size()) < 0) return;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return captured_.find(kSentinel) != std::string::npos; });
    // After the 5 s timeout the marker may be missing; the text is then left as it is.
    if (auto at = captured_.find(kSentinel); at != std::string::npos) {
        captured_.erase(at, kSentinel.size());
    }
}

std::vector<std::string> ConsoleCapture::lines() {
    sync();
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    std::size_t start = 0, end;
    // Only newline-ended pieces are kept: "a\nb" gives {"a"}, and "b" waits for its newline.
    while ((end = captured_.find('\n', start)) != std::string::npos) {
        result.push_back(captured_.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::string ConsoleCapture::text() {
    sync();
    std::lock_guard lock(mutex_);
    return captured_;
}

// The match is bounded by newlines on both sides, so "xab\n" does not match "ab". There is no
// `sync` here; the wait takes only what the reader has already appended.
bool ConsoleCapture::waitForLine(const std::string& line, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] {
        return captured_.starts_with(line + "\n") ||
               captured_.find("\n" + line + "\n") != std::string::npos;
    });
}

}  // namespace bridge::testing

namespace bridge::testing {

// Matches anywhere, even across a line break.
bool ConsoleCapture::waitForText(const std::string& text, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return captured_.find(text) != std::string::npos; });
}

}  // namespace bridge::testing
