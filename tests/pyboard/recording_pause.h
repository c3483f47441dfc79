// A pause for tests: records every pause instead of sleeping, and may act inside one.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "tools/pyboard/pause.h"

struct RecordingPause {
    struct Call {
        std::chrono::milliseconds length;
        pyboard::Connection* wakeOn;
    };
    std::vector<Call> calls;
    // Runs inside each pause with the number of the pause (from 0).
    std::function<void(std::size_t)> during;

    pyboard::Pause pause() {
        return [this](std::chrono::milliseconds length, pyboard::Connection* wakeOn) {
            calls.push_back({length, wakeOn});
            if (during) during(calls.size() - 1);
        };
    }
};
