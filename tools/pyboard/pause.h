// How the board tool waits: every pause of the protocol goes through one function.
#pragma once

#include <chrono>
#include <functional>

namespace pyboard {

class Connection;

// Pauses for `length`. When `wakeOn` is given the pause may end early as soon as that
// connection has something to read; counts of polls stay the same either way.
using Pause = std::function<void(std::chrono::milliseconds length, Connection* wakeOn)>;

// Sleeps, or waits for `wakeOn` to become readable, capped at `length`.
Pause defaultPause();

}  // namespace pyboard
