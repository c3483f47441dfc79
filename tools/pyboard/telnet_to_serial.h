// The telnet transport: a board connection over a telnet login to a networked board.
#pragma once

#include <memory>
#include <string>

#include "tools/pyboard/connection.h"
#include "tools/pyboard/pause.h"
#include "tools/pyboard/timeout.h"

namespace pyboard {

class TelnetToSerial : public Connection {
  public:
    // Connects to `ip`:`port` (15 s limit) and logs in as `user` with `password`, each wait
    // for the board's prompts limited to `read_timeout`'s length (none without one).
    // Throws PyboardError when the login fails; errors of the link itself pass unchanged.
    //
    // Writes are bounded too, as a serial port's are: a write that the board takes no byte of
    // for the length of `read_timeout` (10 s without one) drops the link and throws
    // boost::system::system_error (timed_out) "telnet write: the board takes no data"; some
    // bytes may have gone.
    TelnetToSerial(const std::string& ip, const std::string& user, const std::string& password,
                   Timeout read_timeout, Pause pause, unsigned short port = 23);
    // Closes the link when still open.
    ~TelnetToSerial() override;

    // Polls until `size` bytes are queued, pausing up to 0.25 s while none come (a pause ends
    // as soon as bytes arrive); with a length of read_timeout it gives up after more than
    // length / 0.25 s empty polls in a row and returns what it has.
    Bytes read(std::size_t size = 1) override;
    std::size_t write(std::string_view data) override;
    std::size_t inWaiting() override;
    void close() override;
    bool waitReadable(std::chrono::milliseconds limit) override;

  private:
    // Moves what the link has received into the queue without waiting; true when it did.
    bool fetch();
    std::size_t queued() const { return queue_.size() - head_; }
    // One empty poll of read(): a pause that only new bytes end early.
    void pauseForMore();

    class Link;
    std::unique_ptr<Link> link_;
    Timeout readTimeout_;
    Pause pause_;
    Bytes queue_;  // received, not yet read: bytes from head_ on
    std::size_t head_ = 0;
    bool wantMore_ = false;  // a read pauses for more than the queue holds
};

}  // namespace pyboard
