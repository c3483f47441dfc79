/*
 * Tracks bytes taken against a limit; giving bytes back wakes all waiters.
 */
#include "bridge/server/message_budget.h"

#include <utility>

namespace bridge {

bool MessageBudget::take(std::size_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
}

void MessageBudget::give(std::size_t bytes) {
    used_ -= bytes;
    // Swapped out first, so a waiter that registers again waits for the next give.
    for (auto& wake : std::exchange(waiting_, {})) wake();
}

void MessageBudget::waitForRoom(std::function<void()> wake) {
    waiting_.push_back(std::move(wake));
}

}  // namespace bridge
