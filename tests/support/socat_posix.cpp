#include "tests/support/socat.h"

#include <signal.h>

#include <stdexcept>

namespace support {
namespace {

std::vector<std::string> commandLine(const std::vector<std::string>& addresses) {
    std::vector<std::string> argv = {"socat", "-d", "-d"};
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    return argv;
}

}  // namespace

Socat::Socat(const std::vector<std::string>& addresses)
    : socat_(platform::ChildProcess::spawn({.argv = commandLine(addresses),
                                            .newSession = true,
                                            .pipeStdout = true,
                                            .mergeStderr = true})) {
    // socat names each pseudo-terminal as it makes it, then says when it starts moving bytes.
    for (;;) {
        std::string line = readLine();
        if (line.empty()) {
            stop();
            throw std::runtime_error("socat ended before moving bytes");
        }
        auto at = line.find("PTY is ");
        if (at != std::string::npos) {
            std::string path = line.substr(at + 7);
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
            ptys_.push_back(path);
        }
        if (line.find("starting data transfer loop") != std::string::npos) break;
    }
}

Socat::~Socat() {
    stop();
}

void Socat::stop() {
    if (stopped_) return;
    stopped_ = true;
    socat_.signalGroup(SIGTERM);
    socat_.wait();
}

// One byte at a time, so nothing after the line is taken from the pipe.
std::string Socat::readLine() {
    std::string line;
    char c;
    while (socat_.readStdout(&c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

}  // namespace support
