/*
 * Implements SerialPort on a POSIX file descriptor opened non-blocking. open sets termios to raw
 * 8N1 and, for exclusive ports, takes an advisory flock plus TIOCEXCL. read, write and
 * waitReadable first try the descriptor and, on EAGAIN, wait in poll through pollFor, so each wait
 * ends when the device is ready. A zero read, EIO, or a poll wake without the event asked for is
 * raised by disconnected as EIO, which isDisconnection recognises. A move hands the descriptor
 * over and leaves the source closed.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "platform/serial_port.h"

namespace platform {
namespace {

// The default argument reads errno at the call, so callers pass nothing right after the failing
// call.
[[noreturn]] void fail(const std::string& what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

// Maps a rate to its termios constant. Rates above 230400 exist only where B460800 is defined. Any
// other rate, e.g. 14400, throws invalid_argument.
speed_t speedFor(unsigned baud) {
    switch (baud) {
        case 50:
            return B50;
        case 75:
            return B75;
        case 110:
            return B110;
        case 134:
            return B134;
        case 150:
            return B150;
        case 200:
            return B200;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 1800:
            return B1800;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
#ifdef B460800
        case 460800:
            return B460800;
        case 500000:
            return B500000;
        case 576000:
            return B576000;
        case 921600:
            return B921600;
        case 1000000:
            return B1000000;
        case 1152000:
            return B1152000;
        case 1500000:
            return B1500000;
        case 2000000:
            return B2000000;
        case 2500000:
            return B2500000;
        case 3000000:
            return B3000000;
        case 3500000:
            return B3500000;
        case 4000000:
            return B4000000;
#endif
    }
    throw std::invalid_argument("unsupported baud rate: " + std::to_string(baud));
}

// Devices without modem lines (pseudo-terminals) refuse these ioctls; that is no fault.
bool noModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

void setModemLine(int fd, int line, bool on, const char* name) {
    // TIOCMBIS sets and TIOCMBIC clears the bits of the mask that `line` points to.
    if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0 && !noModemLines(errno)) {
        fail(std::string("cannot set ") + name);
    }
}

// poll() that resumes after signals; returns the revents, 0 on time-out.
short pollFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        // A negative time-out, as read passes for its first byte, waits without limit.
        int n = ::poll(&p, 1, timeoutMs);
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) fail("poll serial port");
    }
}

[[noreturn]] void disconnected(const std::string& path) {
    throw std::system_error(EIO, std::generic_category(), "serial port disconnected: " + path);
}

}  // namespace

bool isDisconnection(const std::system_error& error) {
    // Only errno-style codes count; an error of any other category is never a disconnection.
    if (error.code().category() != std::generic_category()) return false;
    switch (error.code().value()) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
            return true;
        default:
            return false;
    }
}

SerialPort SerialPort::open(const std::string& path, const SerialSettings& settings) {
    std::optional<speed_t> speed;
    if (settings.baudRate) speed = speedFor(*settings.baudRate);

    SerialPort port;
    port.path_ = path;
    port.interByteTimeout_ = settings.interByteTimeout;
    // O_NOCTTY and O_CLOEXEC keep the contract's rules on controlling terminals and child
    // processes; O_NONBLOCK sends every later wait through poll.
    port.fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port.fd_ < 0) throw SerialOpenError(errno, "could not open port " + path);

    if (settings.exclusive) {
        if (::flock(port.fd_, LOCK_EX | LOCK_NB) != 0) {
            // A lock held elsewhere gives EWOULDBLOCK, reported as EBUSY. The descriptor is still
            // closed by the port's destructor as the exception leaves.
            int error = errno == EWOULDBLOCK ? EBUSY : errno;
            throw SerialOpenError(error, "could not exclusively lock port " + path);
        }
        port.exclusive_ = true;
        // Keeps out openers that do not ask for the lock (root excepted).
        ::ioctl(port.fd_, TIOCEXCL);
    }

    termios t;
    if (::tcgetattr(port.fd_, &t) != 0) {
        throw SerialOpenError(errno, "could not configure port " + path);
    }
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem-status lines and CREAD enables the receiver; clearing CSTOPB and
    // PARENB gives one stop bit and no parity.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB);
    if (settings.rtsCts) {
        t.c_cflag |= CRTSCTS;
    } else {
        t.c_cflag &= ~CRTSCTS;
    }
    // Software flow control is off, so XON and XOFF bytes pass as data.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN 0 a read of nothing returns 0, which must stay the sign of a hang-up; the
    // descriptor is non-blocking, so VMIN 1 never makes a read wait.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // Without a rate the device keeps the speed that tcgetattr read.
    if (speed) {
        ::cfsetispeed(&t, *speed);
        ::cfsetospeed(&t, *speed);
    }
    if (::tcsetattr(port.fd_, TCSANOW, &t) != 0) {
        throw SerialOpenError(errno, "could not configure port " + path);
    }
    // Each line is set by its own request after configuration. On a pseudo-terminal this does
    // nothing.
    if (settings.dtr) port.setDtr(*settings.dtr);
    if (settings.rts) port.setRts(*settings.rts);
    return port;
}

// Members start at their defaults, so the close() inside the assignment finds fd_ at -1 and does
// nothing.
SerialPort::SerialPort(SerialPort&& other) noexcept {
    *this = std::move(other);
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        // Closing first releases any port this object already holds before it takes the other's
        // descriptor.
        close();
        path_ = std::move(other.path_);
        interByteTimeout_ = other.interByteTimeout_;
        // The source is left with fd_ -1 and no lock flag, so its destructor closes nothing.
        exclusive_ = std::exchange(other.exclusive_, false);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SerialPort::~SerialPort() {
    close();
}

bool SerialPort::isOpen() const {
    return fd_ >= 0;
}

void SerialPort::close() {
    if (fd_ < 0) return;
    // A pseudo-terminal keeps its flags while its other side lives: clear ours.
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    exclusive_ = false;
}

std::size_t SerialPort::read(char* buffer, std::size_t size) {
    std::size_t got = 0;
    int waitMs = -1;  // the first byte waits without limit
    while (got < size) {
        ssize_t n = ::read(fd_, buffer + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            // After the first byte, each wait is bounded by the inter-byte time-out, e.g. 1000 ms
            // by default.
            waitMs = static_cast<int>(interByteTimeout_.count());
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A zero read or EIO means a hang-up. Bytes already read are returned; otherwise the call
        // throws.
        if (n == 0 || errno == EIO) {
            if (got > 0) return got;
            disconnected(path_);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail("read from " + path_);
        short events = pollFor(fd_, POLLIN, waitMs);
        // A time-out can only come after a byte, because the first wait has no limit, so the
        // partial count is returned.
        if (events == 0) return got;
        // A wake without POLLIN (a hang-up or an error) ends a read that holds bytes, and
        // otherwise reports a disconnection.
        if (!(events & POLLIN) && got > 0) return got;
        if (!(events & POLLIN)) disconnected(path_);
    }
    return got;
}

std::size_t SerialPort::write(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::write(fd_, data.data() + sent, data.size() - sent);
        // A partial write only moves `sent` on; the loop writes the rest.
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Each wait for room is bounded by the inter-byte time-out. A device that never drains
            // fails with ETIMEDOUT, and bytes sent before stay sent.
            short events = pollFor(fd_, POLLOUT, static_cast<int>(interByteTimeout_.count()));
            if (events == 0) {
                throw std::system_error(
                    ETIMEDOUT, std::generic_category(),
                    "write to " + path_ + " timed out: the device takes no data");
            }
            if (!(events & POLLOUT)) disconnected(path_);
        } else if (errno != EINTR) {
            fail("write to " + path_);
        }
    }
    return sent;
}

std::size_t SerialPort::bytesWaiting() {
    int count = 0;
    // FIONREAD gives the number of bytes in the driver's input queue.
    if (::ioctl(fd_, FIONREAD, &count) != 0) fail("count bytes waiting on " + path_);
    return static_cast<std::size_t>(count);
}

bool SerialPort::waitReadable(std::chrono::milliseconds limit) {
    short events = pollFor(fd_, POLLIN, static_cast<int>(limit.count()));
    if (events & POLLIN) return true;
    // A wake without POLLIN, e.g. POLLHUP alone, means the device left; a time-out returns false.
    if (events != 0) disconnected(path_);
    return false;
}

void SerialPort::setDtr(bool on) {
    setModemLine(fd_, TIOCM_DTR, on, "DTR");
}

void SerialPort::setRts(bool on) {
    setModemLine(fd_, TIOCM_RTS, on, "RTS");
}

void SerialPort::setLines(bool dtr, bool rts) {
    int lines = 0;
    // The current mask is read first so other modem bits are kept. Both lines then go out in one
    // TIOCMSET.
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) {
        if (noModemLines(errno)) return;
        fail("cannot read modem lines");
    }
    lines = dtr ? lines | TIOCM_DTR : lines & ~TIOCM_DTR;
    lines = rts ? lines | TIOCM_RTS : lines & ~TIOCM_RTS;
    if (::ioctl(fd_, TIOCMSET, &lines) != 0 && !noModemLines(errno)) {
        fail("cannot set DTR and RTS");
    }
}

void SerialPort::setBaudRate(unsigned baud) {
    // speedFor runs first, so an unsupported rate throws before the device is read, and the port
    // keeps its rate.
    const speed_t speed = speedFor(baud);
    termios t;
    // All other settings read here are written back unchanged; only the two speeds differ.
    if (::tcgetattr(fd_, &t) != 0) fail("read settings of " + path_);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) fail("set baud rate of " + path_);
}

}  // namespace platform
