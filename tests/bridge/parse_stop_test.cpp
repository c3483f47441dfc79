/*
 * Checks findParseStop against the JSON library's own SAX parser. For each text, the library runs
 * with a Recorder that counts the events it delivers and keeps its error report. findParseStop
 * must then agree with it on three things: whether the text fails at all, the exact report, and
 * how many events came before the failure. A fixed list covers whitespace, byte-order marks,
 * literals, numbers at the edges of integer and double range, escapes and UTF-8 faults. A seeded
 * random test splices pieces into real messages. A last test checks that the token quoted in a
 * report is cut to a byte limit without splitting a character.
 */
#include "bridge/server/parse_stop.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bridge/server/json_text.h"

namespace bridge {
namespace {

// What the library itself does with a text: the events it delivers and its report.
class Recorder : public nlohmann::json_sax<Json> {
  public:
    // Counts every callback the library makes before it stops, so it can be compared with the
    // reader's own event count.
    std::size_t events = 0;
    // Stays empty when the library reads the whole text without error.
    std::optional<std::string> report;

    // Each handler returns the raised count, which is never zero and so converts to true and lets
    // the library go on; only parse_error returns false.
    bool null() override { return ++events; }
    bool boolean(bool) override { return ++events; }
    bool number_integer(number_integer_t) override { return ++events; }
    bool number_unsigned(number_unsigned_t) override { return ++events; }
    bool number_float(number_float_t, const string_t&) override { return ++events; }
    bool string(string_t&) override { return ++events; }
    bool binary(binary_t&) override { return ++events; }
    bool start_object(std::size_t) override { return ++events; }
    bool key(string_t&) override { return ++events; }
    bool end_object() override { return ++events; }
    bool start_array(std::size_t) override { return ++events; }
    bool end_array() override { return ++events; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        report = e.what();
        return false;
    }
};

// Passed as the quote limit so the reader's report quotes the whole token, as the library's
// message does.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// Runs the library and the reader on the same text and requires the same outcome, report and event
// count.
void expectAsTheLibrary(const std::string& text) {
    Recorder library;
    Json::sax_parse(text, &library);
    auto stop = findParseStop(text, kWhole);
    // ASSERT rather than EXPECT, so that on disagreement the optional report is never
    // dereferenced; a missing stop must mean the library read the whole text.
    ASSERT_EQ(stop.has_value(), library.report.has_value())
        << text << "\nlibrary: " << library.report.value_or("(read whole)");
    // When both read the whole text there is no report or count to compare.
    if (!stop) return;
    EXPECT_EQ(stop->report, *library.report) << text;
    EXPECT_EQ(stop->events, library.events) << text;
}

TEST(ParseStopTest, StopsWhereTheLibraryStopsWithItsReport) {
    // A plain literal ends at its first NUL, so "{\"a\":1}\0x" is only the object; the
    // std::string(…, 9) form keeps the NUL and the x, and std::string("\0", 1) is a text of one
    // NUL byte.
    const std::vector<std::string> texts = {
        "",
        " ",
        "\n\n",
        "x",
        "{",
        "}",
        "[",
        "[]",
        "{}",
        "[1,]",
        "{,}",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{\"a\":1 \"b\"}",
        "[1 2]",
        "[1:2]",
        "{\"a\"::1}",
        "{1:2}",
        "{\"a\":1}}",
        "{\"a\":1} x",
        "{\"a\":1}\0x",
        std::string("{\"a\":1}\0x", 9),
        std::string("\0", 1),
        "\xEF\xBB\xBF{}",
        "\xEF\xBB{}",
        "\xEF{}",
        "\xEF",
        "\xBB{}",
        "tru",
        "true",
        "truex",
        "[true,false,null]",
        "[nul]",
        "[fals]",
        "-",
        "-a",
        "01",
        "-01",
        "1.",
        "1.e",
        "1e",
        "1e+",
        "1E-5",
        "1.5e+3x",
        "0.5",
        "-0",
        "[-]",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1e308",
        "1e309",
        "-1e99999",
        "[1e400]",
        "{\"a\":1e400}",
        "{1e400:1}",
        "0.000000000000000000001e-400",
        "\"a\\q\"",
        "\"a\\u12\"",
        "\"a\\u12G4\"",
        "\"\\uD800\"",
        "\"\\uD800\\u0041\"",
        "\"\\uD800x\"",
        "\"\\uD800\\\"",
        "\"\\uDC00\"",
        "\"\\uD83D\\uDE00\"",
        "\"a\x01\"",
        "\"a\nb\"",
        "\"a\tb\"",
        "\"\x1f\"",
        std::string("\"a\0b\"", 5),
        "\"\xC3\xA9\"",
        "\"\xC3\"",
        "\"\xC3x\"",
        "\"\xE0\x80\x80\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xF0\x9F\x98\x80\"",
        "\"\xFF\"",
        "\"\x80\"",
        "\"abc",
        "\"abc\\",
        "\"abc\\u",
        "{\"a\":\"b\"\n,\n\"c\"\n:\n[1,\n2\n,x]}",
        "[1\n,\n2\n",
        "[1\n",
        "{1\n",
        "[\n\n\n",
        "{\"cmd\":\"x\",\"device\":[[],[{}],{\"a\":[]}] ,\"p\": tru}",
        "{\"cmd\":\"x\" , \"device\" : 1 } \t\r\n",
        "[" + std::string(2000, '7') + "]",
        "[" + std::string(400, '9') + ".5e-100]",
        "[1." + std::string(2000, '0') + "1e308]",
        "[0." + std::string(2000, '0') + "1e2309]",
        "[0." + std::string(2000, '0') + "1e2308]",
        "[" + std::string(600, '1') + "e-292]",
        "[" + std::string(600, '1') + "e-291]",
    };
    // Each text is checked on its own; one that fails does not stop the rest.
    for (const auto& text : texts) expectAsTheLibrary(text);
    // Halfway between the largest double and 2^1024, which rounds to infinity, and just below,
    // written short and long.
    const std::string halfway =
        "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490"
        "1797758720709633028641669288791094655554785194040263065748867150582068190890200070838367"
        "6273854845817711531764475730270069855571366959622842914819860834936475292719074168444365"
        "510704342711559699508093042880177904174497792";
    // The same digits with the last one lowered from 2 to 1, so the value lies just under the
    // halfway point.
    std::string below = halfway;
    below.back() = '1';
    // Each value is written several ways: plain, with a long all-zero fraction, with a fraction
    // whose final 1 tips it past halfway, with a long run of 9s that stays below, and scaled by an
    // exponent after many leading zeros. The reader must round each the way the library does.
    for (const auto& number :
         {halfway, below, halfway + "." + std::string(300, '0'),
          halfway + "." + std::string(300, '0') + "1", below + "." + std::string(300, '9'),
          "0." + std::string(300, '0') + halfway + "e610",
          "0." + std::string(300, '0') + below + "e610"}) {
        // Wrapped in brackets so that a value read as infinity fails inside an array, where an
        // array event precedes it.
        expectAsTheLibrary("[" + number + "]");
    }
}

// Texts made by cutting and splicing messages at random: the reader keeps step with the
// library whatever the bytes.
TEST(ParseStopTest, KeepsStepWithTheLibraryOnMangledMessages) {
    // Real messages: one small, one with a nested value of every kind, and one with escapes, CRLF,
    // tabs and raw UTF-8 inside strings.
    const std::vector<std::string> seeds = {
        R"({"cmd":"getPort","device":"ESP32C3"})",
        R"({"cmd":"burn","device":{"a":[1,2.5e3,-7,true,false,null]},"port":"COM3","baud":"921600"})",
        "{\"cmd\":\"run\",\n \"device\": [\"\\u00e9\\ud83d\\ude00\", 1e5],\r\n\t\"file\": "
        "\"print('\xE4\xB8\xB2')\\n\"}",
    };
    // Fragments chosen to create or break tokens: structure characters, number parts, literal
    // prefixes, escape starts, surrogate halves, control and NUL bytes, lone UTF-8 lead and
    // continuation bytes, and an overflowing number.
    const std::string pieces[] = {"{",    "}",
                                  "[",    "]",
                                  ":",    ",",
                                  "\"",   "\\",
                                  " ",    "\n",
                                  "\t",   "0",
                                  "-",    ".",
                                  "e",    "E",
                                  "+",    "7",
                                  "t",    "n",
                                  "f",    "true",
                                  "null", "\\u",
                                  "D800", "DC00",
                                  "\x01", "\xC3",
                                  "\xA9", "\xEF",
                                  "\xBB", "\xBF",
                                  "\xF0", std::string("\0", 1),
                                  "1e999"};
    // A fixed seed makes every run produce the same 20000 texts, so a failure can be reproduced.
    std::mt19937 random(20261217);
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[random() % std::size(seeds)];
        // Between one and three edits per text.
        for (int edits = 1 + random() % 3; edits > 0; --edits) {
            // The position ranges over size()+1 places, so an insert may append and a resize may
            // keep the whole text.
            const std::size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
                case 0:
                    text.insert(at, pieces[random() % std::size(pieces)]);
                    break;
                case 1:
                    // erase clamps to the end of the string, so removing 1 to 3 bytes near the end
                    // is never out of range.
                    text.erase(at, 1 + random() % 3);
                    break;
                default:
                    // Truncation leaves messages cut off mid-token, which is where the reader most
                    // often has to stop early.
                    text.resize(at);
                    break;
            }
        }
        expectAsTheLibrary(text);
        // Stops at the first mismatch rather than repeating it through thousands more texts.
        if (HasFailure()) return;
    }
}

// The report quotes at most the asked bytes of its token, cut before a character.
TEST(ParseStopTest, QuotesTheStartOfTheToken) {
    // The key token is the quote and 30 a's (31 bytes), then the two-byte é, then bbbb, then a bad
    // escape \q; counted from the opening brace, the q is byte 40.
    const std::string text = "{\"" + std::string(30, 'a') + "\xC3\xA9" + "bbbb\\q\"}";
    // A limit of 32 would reach the first byte of é, so the cut falls before the character,
    // leaving 31 bytes followed by "...".
    auto stop = findParseStop(text, 32);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->report,
              "[json.exception.parse_error.101] parse error at line 1, column 40: syntax error "
              "while parsing object key - invalid string: forbidden character after backslash; "
              "last read: '\"" +
                  std::string(30, 'a') + "...'; expected string literal");
    // Only start_object comes before the key fails.
    EXPECT_EQ(stop->events, 1u);
}

}  // namespace
}  // namespace bridge
