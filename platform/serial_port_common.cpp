/*
 * Holds the serial code shared by both platforms: the process-wide count of wait naps, baud-rate
 * parsing, and the string form of read, which calls the buffer form of the platform file.
 */
#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "platform/serial_port.h"

namespace platform {
namespace {
std::atomic<std::size_t> naps{0};
}

std::size_t serialWaitNaps() {
    return naps.load();
}

void detail::countSerialWaitNap() {
    ++naps;
}

unsigned parseBaudRate(std::string_view text) {
    const std::string_view space = " \t\n\r\v\f";
    std::string_view digits = text;
    digits.remove_prefix(std::min(digits.find_first_not_of(space), digits.size()));
    // An all-space text is already empty after the prefix trim; npos + 1 then wraps to 0, so
    // nothing more is removed.
    digits.remove_suffix(digits.size() - (digits.find_last_not_of(space) + 1));
    unsigned long long value = 0;
    // Ten digits at most keeps `value` in range; the check below still rejects e.g. 9999999999,
    // which is above 4294967295. A sign or a decimal point fails the digit test.
    bool valid = !digits.empty() && digits.size() <= 10;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!valid || value > 0xFFFFFFFFull) {
        throw std::invalid_argument("invalid baud rate: '" + std::string(text) + "'");
    }
    return static_cast<unsigned>(value);
}

std::string SerialPort::read(std::size_t size) {
    std::string bytes(size, '\0');
    // The string shrinks to the count read, so a short read gives a shorter string.
    bytes.resize(read(bytes.data(), size));
    return bytes;
}

}  // namespace platform
