/*
 * Passes a report on at most once per interval from the last one passed, counting those held back
 * in between.
 */
#include "bridge/server/report_limit.h"

namespace bridge {

ReportLimit::ReportLimit(std::chrono::steady_clock::duration interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

std::optional<std::string> ReportLimit::admit(const std::string& report) {
    const auto now = clock_();
    // Measured from the last printed line, not from the last report.
    if (last_ && now - *last_ < interval_) {
        ++heldBack_;
        return std::nullopt;
    }
    last_ = now;
    std::string line = report;
    if (heldBack_ > 0) line += " (" + std::to_string(heldBack_) + " more like it not shown)";
    heldBack_ = 0;
    return line;
}

}  // namespace bridge
