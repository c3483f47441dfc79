#include "tools/pyboard/process_to_serial.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <regex>
#include <system_error>

#include "platform/console.h"
#include "tools/pyboard/errors.h"

namespace pyboard {
namespace {

std::vector<std::string> splitAtWhitespace(const std::string& text) {
    std::vector<std::string> words;
    const char* space = " \t\n\r\v\f";
    std::size_t start = text.find_first_not_of(space);
    while (start != std::string::npos) {
        std::size_t end = text.find_first_of(space, start);
        words.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(space, end);
    }
    return words;
}

// One byte at a time, so nothing after the line is taken from the pipe.
std::string readFirstLine(platform::ChildProcess& child) {
    std::string line;
    char c;
    while (child.readStdout(&c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

// A write to a child that has ended must fail with EPIPE, not end this whole process (the
// bridge runs the board tool in-process): SIGPIPE stays blocked on this thread meanwhile,
// and one it raised is taken back before the old mask returns.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

}  // namespace

ProcessToSerial::ProcessToSerial(const std::string& cmd)
    : child_(platform::ChildProcess::spawn({.argv = {"/bin/sh", "-c", cmd},
                                            .newSession = true,
                                            .pipeStdin = true,
                                            .pipeStdout = true})) {}

Bytes ProcessToSerial::read(std::size_t size) {
    Bytes data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        std::size_t n = child_.readStdout(data.data() + got, size - got);
        if (n == 0) break;  // the child's output has ended: nothing more will come
        got += n;
    }
    // Nothing at all after the end: an empty result would look like a board with nothing to
    // say while inWaiting keeps answering 1, and the raw REPL's waits would spin.
    if (got == 0 && size > 0) {
        throw std::system_error(EIO, std::generic_category(), "the board process ended its output");
    }
    data.resize(got);
    return data;
}

std::size_t ProcessToSerial::write(std::string_view data) {
    SigpipeBlock quiet;
    child_.writeStdin(data);
    return data.size();
}

std::size_t ProcessToSerial::inWaiting() {
    return child_.stdoutReadable(0) ? 1 : 0;
}

bool ProcessToSerial::waitReadable(std::chrono::milliseconds limit) {
    return child_.stdoutReadable(static_cast<int>(limit.count()));
}

void ProcessToSerial::close() {
    child_.signalGroup(SIGTERM);
}

ProcessPtyToTerminal::ProcessPtyToTerminal(const std::string& cmd)
    : child_(platform::ChildProcess::spawn({.argv = splitAtWhitespace(cmd),
                                            .newSession = true,
                                            .pipeStdin = true,
                                            .pipeStdout = true,
                                            .mergeStderr = true})) {
    std::string line = readFirstLine(child_);
    std::smatch match;
    static const std::regex ptyPath("/dev/pts/[0-9]+");
    if (!std::regex_search(line, match, ptyPath)) {
        // The line carries its own line end; one that ended without it gets one.
        std::string message = "Error: unable to find PTY device in startup line: " + line;
        if (message.back() != '\n') message.push_back('\n');
        platform::writeRaw(message);
        close();
        throw ExitRequest(1);
    }
    try {
        platform::SerialSettings settings;  // no baud rate: a terminal has none to set
        settings.interByteTimeout = std::chrono::seconds(1);
        settings.rtsCts = true;
        settings.dsrDtr = true;
        port_ = platform::SerialPort::open(match.str(), settings);
    } catch (...) {
        close();  // no transport comes into being: its child must not outlive it
        throw;
    }
}

void ProcessPtyToTerminal::close() {
    child_.signalGroup(SIGTERM);
}

}  // namespace pyboard
