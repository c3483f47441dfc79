#include "tools/pyboard/process_to_serial.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <system_error>

#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/serial_port.h"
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

// The child's standard input and output are the board's line. `cmd` runs through /bin/sh.
class ProcessToSerial : public Connection {
  public:
    explicit ProcessToSerial(const std::string& cmd);

    // Collects `size` bytes; at the end of the child's output it returns what it has, and
    // throws std::system_error when that is nothing.
    Bytes read(std::size_t size = 1) override;
    std::size_t write(std::string_view data) override;
    // 1 when the child's output is readable (bytes waiting or its end), else 0.
    std::size_t inWaiting() override;
    // Ends the child's whole process group with SIGTERM.
    void close() override;
    bool waitReadable(std::chrono::milliseconds limit) override;

  private:
    platform::ChildProcess child_;
};

// The child announces a pseudo-terminal ("/dev/pts/N") on its first line of output; the
// connection is that terminal, opened as a serial port. `cmd` is split at whitespace and run
// without a shell.
class ProcessPtyToTerminal : public Connection {
  public:
    // Without a terminal path in the first line: prints it, ends the child and throws
    // ExitRequest(1).
    explicit ProcessPtyToTerminal(const std::string& cmd);

    Bytes read(std::size_t size = 1) override { return port_->read(size); }
    std::size_t write(std::string_view data) override { return port_->write(data); }
    std::size_t inWaiting() override { return port_->bytesWaiting(); }
    // Ends the child's whole process group with SIGTERM; the terminal is released with the
    // transport.
    void close() override;
    bool waitReadable(std::chrono::milliseconds limit) override {
        return port_->waitReadable(limit);
    }

  private:
    platform::ChildProcess child_;
    std::optional<platform::SerialPort> port_;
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

std::unique_ptr<Connection> openProcessTransport(Transport kind, const std::string& cmd) {
    if (kind == Transport::ProcessPty) return std::make_unique<ProcessPtyToTerminal>(cmd);
    return std::make_unique<ProcessToSerial>(cmd);
}

}  // namespace pyboard
