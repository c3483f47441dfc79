// Waiting in tests for what another process or thread brings about, for a bounded time.
#pragma once

#include <chrono>
#include <thread>

namespace bridge::testing {

// True as soon as `condition` holds; false when it still does not after about 5 s.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace bridge::testing
