#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "bridge/server/json_text.h"
#include "bridge/server/messages.h"

namespace bridge {
namespace {

struct TextCase {
    const char* input;  // JSON as read
    const char* written;
};

// Test names show the case's text, shortened and with odd characters as '?'.
void PrintTo(const TextCase& c, std::ostream* os) {
    std::string text = c.input;
    if (text.size() > 24) text = text.substr(0, 24) + "...";
    for (char& ch : text)
        if (ch < 0x21 || ch > 0x7e) ch = '?';
    *os << text;
}

class JsonTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonTextTest, WritesSeparatorsAndAsciiEscapes) {
    EXPECT_EQ(toJsonText(Json::parse(GetParam().input)), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonTextTest,
    ::testing::Values(
        TextCase{R"({"b":1,"a":[1,2,{"c":null}]})", R"({"b": 1, "a": [1, 2, {"c": null}]})"},
        TextCase{R"([])", R"([])"}, TextCase{R"({})", R"({})"},
        TextCase{R"("USB 串行设备")", R"("USB \u4e32\u884c\u8bbe\u5907")"},
        TextCase{"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
        TextCase{R"({"é":"tab\tquote\"back\\"})", R"({"\u00e9": "tab\tquote\"back\\"})"},
        TextCase{R"([true,false,-3,2.5,18446744073709551615])",
                 R"([true, false, -3, 2.5, 18446744073709551615])"}));

TEST(ReplyTest, HasExactlyTheFiveKeysInOrder) {
    Json reply = makeReply("Linux", Json::parse(R"({"z":1,"a":2})"), "getPort",
                           Json::array({"ttyUSB0"}), "success");
    EXPECT_EQ(toJsonText(reply), R"({"OS": "Linux", "device": {"z": 1, "a": 2}, "cmd": "getPort", )"
                                 R"("port": ["ttyUSB0"], "msg": "success"})");
}

}  // namespace
}  // namespace bridge
