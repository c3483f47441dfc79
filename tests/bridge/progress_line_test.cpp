/*
 * Checks findProgress against a std::regex search on sample lines: both must give each case's
 * expected digits or nothing. A further test runs findProgress on a line of several million
 * characters, for which it must still find the progress.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <regex>

#include "bridge/commands/progress_line.h"

namespace bridge {
namespace {

struct LineCase {
    std::string line;
    std::optional<std::string> digits;
};

// Test names show the case's text, shortened and with odd characters as '?'.
void PrintTo(const LineCase& c, std::ostream* os) {
    // Shortens to 24 characters plus "..."; spaces, controls, and (with a signed char) bytes from
    // 0x80 up all become '?'.
    std::string text = c.line;
    if (text.size() > 24) text = text.substr(0, 24) + "...";
    for (char& ch : text)
        if (ch < 0x21 || ch > 0x7e) ch = '?';
    *os << text;
}

class ProgressLineTest : public ::testing::TestWithParam<LineCase> {};

// The same answer as a backtracking regex search, which is fine for short lines.
TEST_P(ProgressLineTest, FindsWhatTheRegexFinds) {
    const auto& c = GetParam();
    EXPECT_EQ(findProgress(c.line), c.digits);
    // A hex run, exactly three non-newline characters, whitespace, then "(digits %)". In "0x12ab
    // (5 %)" the run keeps only "1" and gives "2ab" to the three wildcards.
    static const std::regex pattern(R"(Writing at 0x[0-9a-fA-F]+[^\n][^\n][^\n]\s+\(([0-9]+) %\))");
    std::smatch found;
    const bool matched = std::regex_search(c.line, found, pattern);
    EXPECT_EQ(matched ? std::optional<std::string>(found[1].str()) : std::nullopt, c.digits);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressLineTest,
    ::testing::Values(LineCase{"Writing at 0x00010000... (45 %)\n", "45"},
                      LineCase{"Writing at 0x00010000... (007 %)", "007"},
                      // The hexadecimal run gives back characters to the three wildcards.
                      LineCase{"Writing at 0x12ab (5 %)", "5"},
                      LineCase{"Writing at 0x1\r\r\r (6 %)", "6"},
                      LineCase{"Writing at 0x1\t\v\f\r(8 %) Writing at 0x2... (9 %)", "8"},
                      LineCase{"Writing at 0xWriting at 0x1... (3 %)", "3"},
                      LineCase{"Writing at 0x1..\n (4 %)", std::nullopt},
                      LineCase{"Writing at 0x1... (4 %", std::nullopt},
                      LineCase{"Writing at 0x1...(4 %)", std::nullopt},
                      LineCase{"Writing at 0x1... ( %)", std::nullopt},
                      LineCase{"Writing at 0x... (4 %)", std::nullopt},
                      LineCase{"Writing at 0x1.. (4 %)", std::nullopt},
                      LineCase{"writing at 0x1... (4 %)", std::nullopt},
                      LineCase{"x Writing at 0xg1... (1 %)  Writing at 0xff...  (2 %)", "2"}));

TEST(ProgressLineLengthTest, SearchesLinesLongerThanAStackCouldRecurseOver) {
    // The a's are hex digits, so the run is about four million characters long, followed by the
    // three dots and two million spaces.
    const std::string runs = std::string(2'000'000, 'a') + "..." + std::string(2'000'000, ' ');
    EXPECT_EQ(findProgress("Writing at 0x" + runs + "(12 %)"), "12");
    // With no "(digits %)" after the spaces there is nothing to find.
    EXPECT_EQ(findProgress("Writing at 0x" + runs + "x"), std::nullopt);
}

}  // namespace
}  // namespace bridge
