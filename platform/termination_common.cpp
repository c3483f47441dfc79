/*
 * Keeps the count of live deferrals that the termination handlers read; the last deferral to end
 * carries out any request that was held back.
 */
#include "platform/termination.h"

#include "platform/termination_state.h"

namespace platform {

TerminationDeferral::TerminationDeferral() {
    detail::deferrals.fetch_add(1);
}

TerminationDeferral::TerminationDeferral(TerminationDeferral&& other) noexcept {
    // The new object stays active and the moved-from one goes inactive, so the count is neither
    // raised nor lowered.
    other.active_ = false;
}

TerminationDeferral::~TerminationDeferral() {
    if (!active_) return;
    // fetch_sub returns the value before the decrement, so 1 means this was the last live
    // deferral.
    if (detail::deferrals.fetch_sub(1) == 1) {
        if (int request = detail::pending.load()) detail::endNow(request);
    }
}

}  // namespace platform
