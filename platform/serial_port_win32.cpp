
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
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

// Errors after which another attempt may find the port free or present.
int retryableErrno(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        default:
            return 0;
    }
}

}  // namespace

SerialPort SerialPort::open(const std::string& path, const SerialSettings& settings) {
    // Windows never shares a serial port: every open is exclusive, asked for or not.
    HANDLE handle = CreateFileA(devicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        int code = retryableErrno(error);
        if (code) throw SerialOpenError(code, "could not open port " + path);
        fail("could not open port " + path, error);
    }
    SerialPort port;
    port.handle_ = handle;
    port.path_ = path;
    port.interByteTimeout_ = settings.interByteTimeout;
    port.exclusive_ = true;

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(handle, &dcb)) fail("GetCommState " + path);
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
        throw std::invalid_argument("serial settings rejected for " + path);
    }

    // No overall limit; a read ends when the gap between two bytes exceeds the interval.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = static_cast<DWORD>(settings.interByteTimeout.count());
    if (!SetCommTimeouts(handle, &timeouts)) fail("SetCommTimeouts " + path);
    return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept {
    *this = std::move(other);
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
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

std::size_t SerialPort::read(char* buffer, std::size_t size) {
    std::size_t got = 0;
    // ReadFile may return empty when the interval passes before a first byte on some drivers:
    // keep waiting for the first byte, as the contract has no overall limit.
    while (got == 0 && size > 0) {
        DWORD n = 0;
        if (!ReadFile(handle_, buffer, static_cast<DWORD>(size), &n, nullptr))
            fail("read from " + path_);
        got = n;
        if (got == 0) waitReadable(std::chrono::milliseconds(1000));
    }
    return got;
}

std::size_t SerialPort::write(std::string_view data) {
    std::size_t total = data.size();
    while (!data.empty()) {
        DWORD n = 0;
        if (!WriteFile(handle_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr))
            fail("write to " + path_);
        data.remove_prefix(n);
    }
    return total;
}

std::size_t SerialPort::bytesWaiting() {
    COMSTAT status{};
    DWORD errors = 0;
    if (!ClearCommError(handle_, &errors, &status)) fail("ClearCommError " + path_);
    return status.cbInQue;
}

bool SerialPort::waitReadable(std::chrono::milliseconds limit) {
    // A synchronous handle offers no timed wait: look, then look again after short naps.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (bytesWaiting() > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Devices without modem lines refuse these; that is accepted.
void SerialPort::setDtr(bool on) {
    EscapeCommFunction(handle_, on ? SETDTR : CLRDTR);
}

void SerialPort::setRts(bool on) {
    EscapeCommFunction(handle_, on ? SETRTS : CLRRTS);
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
}

}  // namespace platform
