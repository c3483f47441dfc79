// socat as a test peer (POSIX only): two addresses joined, started and ended by a test.
//
//   Socat pair({"pty,raw,echo=0", "pty,raw,echo=0"});   // a serial line: pair.ptys()[0], [1]
//   Socat board({"pty,raw,echo=0,link=" + port, "EXEC:node board.js"});
//
// The constructor returns once socat has made both ends and moves bytes; the destructor (or
// stop()) ends socat's whole session and reaps it, so the ends disappear.
#pragma once

#include <string>
#include <vector>

#include "platform/child_process.h"

namespace support {

class Socat {
  public:
    // Throws std::runtime_error when socat ends before it moves bytes.
    explicit Socat(const std::vector<std::string>& addresses);
    ~Socat();
    Socat(const Socat&) = delete;
    Socat& operator=(const Socat&) = delete;

    // The pseudo-terminals socat made, in the order of their addresses.
    const std::vector<std::string>& ptys() const { return ptys_; }
    // Ends socat and waits for it; later calls do nothing.
    void stop();

  private:
    std::string readLine();

    platform::ChildProcess socat_;
    std::vector<std::string> ptys_;
    bool stopped_ = false;
};

}  // namespace support
