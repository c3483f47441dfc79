#include "bridge/server/console_excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge {
namespace {

struct ExcerptCase {
    std::string text;
    std::string shown;
};

TEST(ConsoleExcerptTest, ShowsTheStartOfALongTextAndCountsTheRest) {
    const std::string limit(kMaxConsoleBytes, 'm');
    const std::string two = "\xC3\xA9";  // one character of two bytes
    const ExcerptCase cases[] = {
        {"short", "short"},
        {limit, limit},
        {limit + "x", limit + "... (1 more bytes)"},
        // The character across the cut is left out whole.
        {limit.substr(1) + two + "tail", limit.substr(1) + "... (6 more bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(consoleExcerpt(c.text), c.shown) << c.text.size();
    }
}

}  // namespace
}  // namespace bridge
