/*
 * Drives ReportLimit with a controlled clock. The first report prints, repeats within 10 s are
 * held back and counted, the first after the interval prints with that count, and one after a
 * further interval prints plain. Traced: times 0.1, 0.2 and 9.9 s are held (3), 10.0 s prints "3
 * more", and 20.0 s prints plain.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/server/report_limit.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

TEST(ReportLimitTest, LetsOneThroughPerIntervalCountingTheRest) {
    std::chrono::steady_clock::time_point now{};
    // The clock lambda captures now by reference, so each step's advance is what ReportLimit sees.
    ReportLimit limit(10s, [&] { return now; });
    struct Step {
        std::chrono::milliseconds after;
        std::optional<std::string> printed;
    };
    const std::vector<Step> steps = {
        {0ms, "out of files"},
        {100ms, std::nullopt},
        {100ms, std::nullopt},
        {9700ms, std::nullopt},
        {100ms, "out of files (3 more like it not shown)"},
        {10s, "out of files"},
    };
    for (const auto& step : steps) {
        now += step.after;
        EXPECT_EQ(limit.admit("out of files"), step.printed);
    }
}

}  // namespace
}  // namespace bridge
