
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/serial_port.h"

namespace platform {
namespace {

[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError()) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// "COM5" opens through the device namespace, which also reaches COM10 and above.
std::string devicePath(const std::string& name) {
    return name.rfind("\\\\", 0) == 0 ? name : "\\\\.\\" + name;
}

// A port that would not open: missing and busy are told apart; anything else (a USB device
// still settling after it appeared, a driver not ready) may pass as well, so all are retried.
SerialOpenError openError(const std::string& what, DWORD error) {
    int code = EIO;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            code = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            code = EBUSY;
            break;
    }
    return SerialOpenError(code, what + " (system error " + std::to_string(error) + ")");
}

constexpr unsigned long kNoLimit = ~0ul;

}  // namespace

SerialPort SerialPort::open(const std::string& path, const SerialSettings& settings) {
    // Windows never shares a serial port: every open is exclusive, asked for or not.
    HANDLE handle = CreateFileA(devicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw openError("could not open port " + path, GetLastError());
    SerialPort port;
    port.handle_ = handle;
    port.path_ = path;
    port.interByteTimeout_ = settings.interByteTimeout;
    port.exclusive_ = true;

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(handle, &dcb))
        throw openError("could not configure port " + path, GetLastError());
    if (settings.baudRate) dcb.BaudRate = *settings.baudRate;
    dcb.fBinary = TRUE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.fOutxCtsFlow = settings.rtsCts;
    dcb.fOutxDsrFlow = settings.dsrDtr;
    // The line states take effect as the port opens: that is how they are set "before".
    if (settings.dsrDtr) {
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    } else if (settings.dtr) {
        dcb.fDtrControl = *settings.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    }
    if (settings.rtsCts) {
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (settings.rts) {
        dcb.fRtsControl = *settings.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    if (!SetCommState(handle, &dcb)) {
        DWORD error = GetLastError();
        if (error != ERROR_INVALID_PARAMETER)
            throw openError("could not configure port " + path, error);
        throw std::invalid_argument("serial settings rejected for " + path);
    }

    // Reads and writes are bounded by total time-outs only (no interval time-out): a ReadFile
    // of one byte with a total limit returns at that byte or at the limit, which gives a timed
    // wait that wakes on the byte; documented for Windows and done the same way by Wine.
    // A WriteFile that the device does not take within the limit returns short.
    COMMTIMEOUTS timeouts{};
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(settings.interByteTimeout.count());
    if (!SetCommTimeouts(handle, &timeouts))
        throw openError("could not configure port " + path, GetLastError());
    port.readLimit_ = kNoLimit;
    return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept {
    *this = std::move(other);
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        lookahead_ = std::exchange(other.lookahead_, -1);
        readLimit_ = other.readLimit_;
        path_ = std::move(other.path_);
        interByteTimeout_ = other.interByteTimeout_;
        exclusive_ = other.exclusive_;
    }
    return *this;
}

SerialPort::~SerialPort() {
    close();
}

bool SerialPort::isOpen() const {
    return handle_ != nullptr;
}

bool isDisconnection(const std::system_error& error) {
    if (error.code().category() == std::generic_category()) return error.code().value() == EIO;
    if (error.code().category() != std::system_category()) return false;
    // What usbser.sys and the bridge drivers answer once their device has left the bus.
    switch (static_cast<DWORD>(error.code().value())) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_OPERATION_ABORTED:
        case ERROR_FILE_NOT_FOUND:
            return true;
        default:
            return false;
    }
}

namespace {

[[noreturn]] void disconnected(const std::string& path) {
    throw std::system_error(EIO, std::generic_category(), "serial port disconnected: " + path);
}

}  // namespace

// Sets the total read time-out of the next ReadFile: `ms` (0 returns what is there at once),
// or kNoLimit to wait until all asked bytes have come.
static void setReadLimit(HANDLE handle, unsigned long& current, unsigned long ms, DWORD writeLimit,
                         const std::string& path) {
    if (current == ms) return;
    COMMTIMEOUTS timeouts{};
    if (ms == 0) {
        timeouts.ReadIntervalTimeout = MAXDWORD;  // documented: return at once with what waits
    } else if (ms != kNoLimit) {
        timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    }
    timeouts.WriteTotalTimeoutConstant = writeLimit;
    if (!SetCommTimeouts(handle, &timeouts)) fail("SetCommTimeouts " + path);
    current = ms;
}

// One ReadFile of up to `size` bytes under the time-out `ms`; how many came.
static std::size_t readWithin(HANDLE handle, unsigned long& current, char* buffer, std::size_t size,
                              unsigned long ms, DWORD writeLimit, const std::string& path) {
    setReadLimit(handle, current, ms, writeLimit, path);
    DWORD n = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(size), &n, nullptr)) {
        DWORD error = GetLastError();
        // A time-out may also be told as an error rather than a short read.
        if (error == ERROR_TIMEOUT || error == WAIT_TIMEOUT) return 0;
        fail("read from " + path, error);
    }
    return n;
}

std::size_t SerialPort::read(char* buffer, std::size_t size) {
    if (size == 0) return 0;
    const DWORD writeLimit = static_cast<DWORD>(interByteTimeout_.count());
    const HANDLE handle = static_cast<HANDLE>(handle_);
    std::size_t got = 0;
    if (lookahead_ >= 0) {
        buffer[got++] = static_cast<char>(std::exchange(lookahead_, -1));
    } else {
        // The first byte waits without limit. Without a time-out a ReadFile only returns with
        // the byte; an empty one means the device is gone (Wine: the far end hung up).
        got = readWithin(handle, readLimit_, buffer, 1, kNoLimit, writeLimit, path_);
        if (got == 0) disconnected(path_);
    }
    const auto interByte = static_cast<unsigned long>(interByteTimeout_.count());
    while (got < size) {
        std::size_t waiting = bytesWaiting();
        if (waiting > 0) {
            // What has come is taken at once, whatever the limit.
            got += readWithin(handle, readLimit_, buffer + got, std::min(waiting, size - got),
                              interByte, writeLimit, path_);
            continue;
        }
        // One byte more within the inter-byte time-out, or the read is over.
        std::size_t n =
            readWithin(handle, readLimit_, buffer + got, 1, interByte, writeLimit, path_);
        if (n == 0) break;
        got += n;
    }
    return got;
}

std::size_t SerialPort::write(std::string_view data) {
    std::size_t total = data.size();
    while (!data.empty()) {
        DWORD n = 0;
        if (!WriteFile(handle_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
            DWORD error = GetLastError();
            if (error != ERROR_TIMEOUT && error != WAIT_TIMEOUT) fail("write to " + path_, error);
        }
        // The write time-out passed with nothing taken: the board has stopped reading.
        if (n == 0) {
            throw std::system_error(ETIMEDOUT, std::generic_category(),
                                    "write to " + path_ + " timed out: the device takes no data");
        }
        data.remove_prefix(n);
    }
    return total;
}

std::size_t SerialPort::bytesWaiting() {
    COMSTAT status{};
    DWORD errors = 0;
    if (!ClearCommError(handle_, &errors, &status)) fail("ClearCommError " + path_);
    return status.cbInQue + (lookahead_ >= 0 ? 1 : 0);
}

bool SerialPort::waitReadable(std::chrono::milliseconds limit) {
    if (bytesWaiting() > 0) return true;
    if (limit.count() <= 0) return false;
    // A one-byte read with a total time-out returns as the byte arrives; the byte is kept for
    // the next read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto writeLimit = static_cast<DWORD>(interByteTimeout_.count());
    char c = 0;
    const auto ms =
        std::min<unsigned long>(static_cast<unsigned long>(limit.count()), MAXDWORD - 1);
    if (readWithin(static_cast<HANDLE>(handle_), readLimit_, &c, 1, ms, writeLimit, path_) == 1) {
        lookahead_ = static_cast<unsigned char>(c);
        return true;
    }
    // Wine ends a timed read at once, empty, when the far end of its pseudo-terminal has gone
    // (Windows fails the read when a device goes): an empty end well before the limit is that.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > limit / 2) disconnected(path_);
    // A timer that ended the wait a little early: the rest is waited out by looking.
    while (std::chrono::steady_clock::now() < deadline) {
        if (bytesWaiting() > 0) return true;
        detail::countSerialWaitNap();
        Sleep(1);
    }
    return bytesWaiting() > 0;
}

// Devices without modem lines refuse these; that is accepted.
void SerialPort::setDtr(bool on) {
    EscapeCommFunction(handle_, on ? SETDTR : CLRDTR);
}

void SerialPort::setRts(bool on) {
    EscapeCommFunction(handle_, on ? SETRTS : CLRRTS);
}

// EscapeCommFunction changes one line per call; a DCB carries both, so one SetCommState is the
// closest Windows has to setting them together. The driver may still apply them one by one.
void SerialPort::setLines(bool dtr, bool rts) {
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(handle_, &dcb)) {
        // Devices without modem lines refuse these; that is accepted.
        setDtr(dtr);
        setRts(rts);
        return;
    }
    dcb.fDtrControl = dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (!SetCommState(handle_, &dcb)) {
        setDtr(dtr);
        setRts(rts);
    }
}

void SerialPort::setBaudRate(unsigned baud) {
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(handle_, &dcb)) fail("GetCommState " + path_);
    dcb.BaudRate = baud;
    if (!SetCommState(handle_, &dcb)) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            throw std::invalid_argument("unsupported baud rate: " + std::to_string(baud));
        }
        fail("SetCommState " + path_);
    }
}

void SerialPort::close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
    lookahead_ = -1;
}

}  // namespace platform
