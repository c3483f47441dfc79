// A pair of connected pseudo-terminals made by socat (POSIX only): bytes written to one end come
// out of the other. Tests use it as a serial line with a board (or a test) on the far end.
//
//   PtyPair pair;                       // socat is running, both ends exist
//   open(pair.portA()) ... open(pair.portB())
//   pair.stop();                        // optional: unplug the line (the ends hang up)
//
// The destructor ends socat and reaps it.
#pragma once

#include <stdexcept>
#include <string>

#include "tests/support/socat.h"

class PtyPair {
  public:
    PtyPair() : socat_({"pty,raw,echo=0", "pty,raw,echo=0"}) {
        if (socat_.ptys().size() != 2) {
            socat_.stop();
            throw std::runtime_error("socat did not name two pseudo-terminals");
        }
    }

    const std::string& portA() const { return socat_.ptys()[0]; }
    const std::string& portB() const { return socat_.ptys()[1]; }
    void stop() { socat_.stop(); }

  private:
    support::Socat socat_;
};
