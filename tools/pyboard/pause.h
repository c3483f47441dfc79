// How the board tool waits and tells time: every pause of the protocol goes through one
// function, every overall time-out reads one clock.
#pragma once

#include <chrono>
#include <functional>

namespace pyboard {

class Connection;

// Pauses for `length`. When `wakeOn` is given the pause may end early as soon as that
// connection has something to read; counts of polls stay the same either way.
using Pause = std::function<void(std::chrono::milliseconds length, Connection* wakeOn)>;

// The time that overall time-outs are counted in: a board that keeps sending never pauses, so
// counting pauses alone cannot end its waits.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Sleeps, or waits for `wakeOn` to become readable, capped at `length`.
Pause defaultPause();
// std::chrono::steady_clock.
Clock defaultClock();

}  // namespace pyboard
