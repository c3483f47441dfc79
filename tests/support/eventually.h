// Waiting in tests for what another process or thread brings about, for a bounded time.
#pragma once

#include <chrono>
#include <thread>

namespace support {

// True as soon as `condition` holds, checked every 10 ms; false when it still does not after
// `limit`.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace support
