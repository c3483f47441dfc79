#include "tools/terminal/utf8_joiner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using terminal::Utf8Joiner;

// Every piece the joiner gives out ends on a character boundary: no lead byte without all of
// its continuation bytes.
bool endsWhole(const std::string& piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
        auto c = static_cast<unsigned char>(piece[i]);
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
        if (i + length > piece.size()) return false;
        i += length;
    }
    return true;
}

TEST(Utf8Joiner, EverySplitOfMixedTextComesOutWholeAndUnchanged) {
    const std::string text = "a\r\n中文 é 😀!\r\n>>> ";
    for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
            Utf8Joiner joiner;
            std::string out;
            for (auto piece :
                 {text.substr(0, cut1), text.substr(cut1, cut2 - cut1), text.substr(cut2)}) {
                std::string given = joiner.feed(piece);
                EXPECT_TRUE(endsWhole(given)) << cut1 << " " << cut2;
                out += given;
            }
            EXPECT_EQ(out, text) << cut1 << " " << cut2;
        }
    }
}

TEST(Utf8Joiner, BytesThatAreNoUtf8PassAtOnce) {
    Utf8Joiner joiner;
    // Stray continuation bytes, a lone 0xFF, control bytes of the board's protocol.
    EXPECT_EQ(joiner.feed(std::string("\x80\xbf\xff\x04\x01", 5)),
              std::string("\x80\xbf\xff\x04\x01", 5));
    // A sequence that broke off is given out as it is when the stream breaks.
    EXPECT_EQ(joiner.feed("x\xe4\xb8"), "x");
    EXPECT_EQ(joiner.flush(), "\xe4\xb8");
    EXPECT_EQ(joiner.flush(), "");
}

}  // namespace
