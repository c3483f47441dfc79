// The bytes that received messages may hold across all sessions, shared out as they arrive.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace bridge {

// Used on the server thread only.
class MessageBudget {
  public:
    explicit MessageBudget(std::size_t limit) : limit_(limit) {}

    // Takes `bytes` when that many are left; false, taking nothing, otherwise.
    bool take(std::size_t bytes);
    // Gives back what was taken and calls everyone waiting for room.
    void give(std::size_t bytes);
    // Calls `wake` once, at the next give().
    void waitForRoom(std::function<void()> wake);

    std::size_t used() const { return used_; }

  private:
    std::size_t limit_;
    std::size_t used_ = 0;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace bridge
