// A serial port opened for byte I/O: real serial devices and pseudo-terminals alike.
//
// Contract
// - open() configures the port in one step: raw 8N1 bytes, the baud rate when one is given,
//   hardware handshakes when asked, exclusive access when asked. The descriptor never reaches
//   a child process, and the port never becomes the caller's controlling terminal.
// - read() waits for its first byte without any overall limit, then returns as soon as `size`
//   bytes have arrived or no further byte came within the inter-byte time-out of the previous
//   one. A shorter result is normal; an empty one only comes from a zero `size`.
// - write() sends all of its bytes before it returns, or fails with std::system_error
//   (ETIMEDOUT) once the device has taken no byte for one inter-byte time-out: a board that
//   stops reading ends a large write instead of blocking it for ever. Some bytes may have gone.
// - The waits (read, waitReadable, write) wake when the device is ready, not at the next tick
//   of a timer: no call sleeps a fixed pause.
// - The line controls (DTR, RTS) change the open port at once. Where the device has no modem
//   lines (a pseudo-terminal) they are accepted and do nothing. setLines() changes both in one
//   request to the system, so the device never shows a mix of old and new states: POSIX sets
//   them with one TIOCMSET; Windows has no such call per line and sets them in one SetCommState.
// - Exclusive access: a second exclusive opener, in this process or another, fails with
//   SerialOpenError until the first one closes. Opening never blocks on it.
//
// Errors
// - SerialOpenError: the port cannot be opened now (missing device, busy, no access, not a
//   serial device, a device still settling). Waiting and trying again may help.
// - std::invalid_argument: settings the platform rejects (a baud rate it does not offer);
//   raised before the device is touched, and trying again will not help.
// - std::system_error: any other failure of an open port (device gone, I/O error).
//
// Threads
// A port is used by one thread at a time: no call may run while another call on the same port
// is running. Different ports are independent. All calls block the calling thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The port could not be opened now; another attempt may succeed.
class SerialOpenError : public std::system_error {
  public:
    SerialOpenError(int error, const std::string& what)
        : std::system_error(error, std::generic_category(), what) {}
};

struct SerialSettings {
    // Bits per second; absent leaves the device's rate as it is (pseudo-terminals).
    std::optional<unsigned> baudRate;
    // Longest silence between two bytes of one read; also the longest a write waits for the
    // device to take a byte.
    std::chrono::milliseconds interByteTimeout{1000};
    bool exclusive = false;
    // RTS/CTS flow control.
    bool rtsCts = false;
    // DSR/DTR flow control: honoured where the platform offers it (Windows), accepted elsewhere.
    bool dsrDtr = false;
    // Line states to apply as the port opens; absent leaves what opening gives.
    std::optional<bool> dtr;
    std::optional<bool> rts;
};

// Whether an error of an open port means that its device went away (unplugged, reset off the
// bus): a read or write error such as EIO or ENXIO, ERROR_ACCESS_DENIED or ERROR_DEVICE_REMOVED.
bool isDisconnection(const std::system_error& error);

// Parses a baud rate written as a decimal integer (surrounding whitespace allowed).
// Throws std::invalid_argument for any other text.
unsigned parseBaudRate(std::string_view text);

// Fixed pauses the serial waits of this process have slept so far: a wait falls back to looking
// and napping only where the device ends a timed wait early. Tests and benchmarks read it.
std::size_t serialWaitNaps();

namespace detail {
void countSerialWaitNap();
}

class SerialPort {
  public:
    // Opens `path` with `settings`. Throws SerialOpenError, std::invalid_argument or
    // std::system_error as described above.
    static SerialPort open(const std::string& path, const SerialSettings& settings);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    // Closes the port when still open, silently.
    ~SerialPort();

    bool isOpen() const;
    const std::string& path() const { return path_; }

    // Reads up to `size` bytes into `buffer` under the read contract; returns how many.
    std::size_t read(char* buffer, std::size_t size);
    // The same, as a byte string.
    std::string read(std::size_t size);
    // Writes all of `data`; returns its length.
    std::size_t write(std::string_view data);
    // Bytes received and not yet read.
    std::size_t bytesWaiting();
    // Waits at most `limit` for a byte to read; true as soon as there is one.
    bool waitReadable(std::chrono::milliseconds limit);

    void setDtr(bool on);
    void setRts(bool on);
    // Both lines in one request.
    void setLines(bool dtr, bool rts);

    // Changes the baud rate of the open port. Throws std::invalid_argument for a rate the
    // platform does not offer (the port keeps its rate), std::system_error when the device fails.
    void setBaudRate(unsigned baud);

    // Releases the port and its exclusive access; closing a closed port does nothing.
    void close();

  private:
    SerialPort() = default;

    std::string path_;
    std::chrono::milliseconds interByteTimeout_{1000};
    bool exclusive_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
    // A byte a timed wait took from the device, handed out first by the next read.
    int lookahead_ = -1;
    // The read time-out the device holds now, in ms (~0ul: none), so it is set only on change.
    unsigned long readLimit_ = 0;
#else
    int fd_ = -1;
#endif
};

}  // namespace platform
