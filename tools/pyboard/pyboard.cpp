/*
 * Supplies the default pause and clock, and the Pyboard members that only touch the connection:
 * construction, close, and the pause that every protocol wait goes through.
 */
#include "tools/pyboard/pyboard.h"

#include <thread>

#include "platform/console.h"

namespace pyboard {

Pause defaultPause() {
    return [](std::chrono::milliseconds length, Connection* wakeOn) {
        if (wakeOn) {
            // waitReadable's result is ignored; this only shortens the pause, and the caller looks
            // at the connection again itself.
            wakeOn->waitReadable(length);
        } else {
            std::this_thread::sleep_for(length);
        }
    };
}

Clock defaultClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

Pyboard::Pyboard(std::unique_ptr<Connection> connection, Pause pause, Clock clock)
    : serial_(std::move(connection)),
      pause_(pause ? std::move(pause) : defaultPause()),
      clock_(clock ? std::move(clock) : defaultClock()) {}

Pyboard::~Pyboard() = default;

void Pyboard::close() {
    serial_->close();
    platform::printLine("serial closed");
}

void Pyboard::pause(std::chrono::milliseconds length, bool wake) {
    pause_(length, wake ? serial_.get() : nullptr);
}

}  // namespace pyboard
