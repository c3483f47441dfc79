// What the termination handler and the deferrals share; within platform/ only.
#pragma once

#include <atomic>

namespace platform::detail {

// Deferrals alive now.
inline std::atomic<int> deferrals{0};
// The request held back (a signal number or control event plus one), 0 when none.
inline std::atomic<int> pending{0};

// Ends the program as the held request `request` would have; does not return.
[[noreturn]] void endNow(int request);

}  // namespace platform::detail
