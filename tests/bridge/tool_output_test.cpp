/*
 * Checks classifyToolLine against a table of raw tool output lines. Each case gives the bytes as
 * read and the expected kind, kept text and percent. The cases pin down precedence: a progress
 * match outranks an error word, and so does a verified match. Bytes outside ASCII are dropped from
 * the kept text while the error word inside them is still found.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "bridge/commands/tool_output.h"

namespace bridge {
namespace {

// One table row; `name` appears only in test names through PrintTo and the name generator, so it
// must be a unique identifier-like word.
struct ToolLineCase {
    const char* name;
    std::string raw;
    ToolLineKind kind;
    std::string text;
    // Digits of a progress line with leading zeros removed but at least one kept: "0045" gives
    // "45" and "000" gives "0"; empty for every other kind.
    std::string percent;
};

// Test names show the case's name, not its bytes.
void PrintTo(const ToolLineCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolLineTest : public ::testing::TestWithParam<ToolLineCase> {};

// Each raw line is classified on its own, and all three fields are compared, so a change to the
// kept text fails here just as a wrong kind would.
TEST_P(ToolLineTest, ClassifiesLikeBurnReadsIt) {
    const auto& c = GetParam();
    const ToolLine line = classifyToolLine(c.raw);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.percent, c.percent);
}

using K = ToolLineKind;

// "VerifiedDotIsAnyCharacter" and "VerifiedNeedsItsDot" show that one character must follow
// "verified" and that '\r' counts; "ErrorInUpperCase" shows the error word is matched only in
// lower case.
INSTANTIATE_TEST_SUITE_P(
    Lines, ToolLineTest,
    ::testing::Values(ToolLineCase{"Progress", "Writing at 0x00010000... (45 %)\n", K::Progress,
                                   "Writing at 0x00010000... (45 %)\n", "45"},
                      ToolLineCase{"LeadingZeros", "Writing at 0x1... (0045 %)\n", K::Progress,
                                   "Writing at 0x1... (0045 %)\n", "45"},
                      ToolLineCase{"AllZeros", "Writing at 0x2... (000 %)", K::Progress,
                                   "Writing at 0x2... (000 %)", "0"},
                      ToolLineCase{"ProgressBeatsError", "Writing at 0x2a000... (60 %) error\n",
                                   K::Progress, "Writing at 0x2a000... (60 %) error\n", "60"},
                      ToolLineCase{"Verified", "Hash of data verified.\n", K::Verified,
                                   "Hash of data verified.\n", ""},
                      ToolLineCase{"VerifiedDotIsAnyCharacter", "Hash of data verified\r\n",
                                   K::Verified, "Hash of data verified\r\n", ""},
                      ToolLineCase{"VerifiedBeatsError", "error? Hash of data verified!",
                                   K::Verified, "error? Hash of data verified!", ""},
                      ToolLineCase{"VerifiedNeedsItsDot", "Hash of data verified", K::Other,
                                   "Hash of data verified", ""},
                      ToolLineCase{"ErrorWithoutAscii",
                                   "\xe2\x9c\x93 flash \xffwrite error\xe5 retried\n", K::Error,
                                   " flash write error retried\n", ""},
                      ToolLineCase{"ErrorInUpperCase", "A fatal Error occurred\n", K::Other,
                                   "A fatal Error occurred\n", ""},
                      ToolLineCase{"Other", "Compressed 1507328 bytes to 912345...\n", K::Other,
                                   "Compressed 1507328 bytes to 912345...\n", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace bridge
