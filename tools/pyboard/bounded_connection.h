// BoundedConnection: a board connection that a run may use only until its time limit.
//
// Hosts that must not be held by a slow board (the bridge's `run`) give the whole run one limit.
// Every wait for the board's bytes looks at inWaiting, read or waitReadable, so failing those
// past the deadline ends every wait of the protocol, however the board paces its answers. A
// write goes out in pieces with the deadline checked before each but the first: a board that
// takes bytes slowly cannot stretch one write far past it, while the few bytes the tool sends
// after a failure (leaving the raw REPL) still go.
#pragma once

#include <chrono>
#include <memory>

#include "tools/pyboard/connection.h"
#include "tools/pyboard/pause.h"

namespace pyboard {

// When a run must be done by, and how long it was given (for the message).
struct RunLimit {
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds length;
};

class BoundedConnection : public Connection {
  public:
    // The largest piece of a write: at the platform's 1 s per byte a board may take, a write
    // ends at most this many seconds past the deadline.
    static constexpr std::size_t writePiece = 64;

    BoundedConnection(std::unique_ptr<Connection> inner, RunLimit limit, Clock clock);

    // Past the deadline these throw PyboardError "the run took longer than its limit of N s".
    Bytes read(std::size_t size = 1) override;
    std::size_t write(std::string_view data) override;
    std::size_t inWaiting() override;
    bool waitReadable(std::chrono::milliseconds limit) override;

    void close() override { inner_->close(); }
    void rts(bool on) override { inner_->rts(on); }
    void dtr(bool on) override { inner_->dtr(on); }

  private:
    void check() const;

    std::unique_ptr<Connection> inner_;
    RunLimit limit_;
    Clock clock_;
};

}  // namespace pyboard
