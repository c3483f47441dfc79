// A pair of connected pseudo-terminals made by socat: bytes written to one end come out of the
// other. Tests use it as a serial line with a board (or a test) on the far end.
//
//   PtyPair pair;                       // socat is running, both ends exist
//   open(pair.portA()) ... open(pair.portB())
//   pair.stop();                        // optional: unplug the line (the ends hang up)
//
// The destructor ends socat and reaps it.
#pragma once

#include <signal.h>

#include <stdexcept>
#include <string>

#include "platform/child_process.h"

class PtyPair {
  public:
    PtyPair()
        : socat_(platform::ChildProcess::spawn(
              {.argv = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"},
               .newSession = true,
               .pipeStdout = true,
               .mergeStderr = true})) {
        // socat names each end as it makes it, then says when it starts moving bytes.
        for (;;) {
            std::string line = readLine();
            if (line.empty()) {
                stop();
                throw std::runtime_error("socat ended before making its pseudo-terminals");
            }
            auto at = line.find("PTY is ");
            if (at != std::string::npos) {
                std::string path = line.substr(at + 7);
                while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
                    path.pop_back();
                }
                (a_.empty() ? a_ : b_) = path;
            }
            if (line.find("starting data transfer loop") != std::string::npos) break;
        }
        if (a_.empty() || b_.empty()) {
            stop();
            throw std::runtime_error("socat did not name two pseudo-terminals");
        }
    }
    ~PtyPair() { stop(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& portA() const { return a_; }
    const std::string& portB() const { return b_; }

    // Ends socat and waits for it: both ends disappear.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        socat_.signalGroup(SIGTERM);
        socat_.wait();
    }

  private:
    std::string readLine() {
        std::string line;
        char c;
        while (socat_.readStdout(&c, 1) == 1) {
            line.push_back(c);
            if (c == '\n') break;
        }
        return line;
    }

    platform::ChildProcess socat_;
    std::string a_, b_;
    bool stopped_ = false;
};
