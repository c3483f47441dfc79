/*
 * Checks the literal reader against the forms a MicroPython board prints, and bytes_repr against
 * the board's own bytes quoting. bytes_repr must choose quotes and escapes as in the tables, and
 * every byte value must read back unchanged. read must accept each literal form listed and refuse
 * every other text with ParseError, including depth beyond max_depth. The Value accessors must
 * throw KindError when asked for a kind the value does not hold.
 */
#include "tools/pyboard/literal.h"

#include <gtest/gtest.h>

#include <string>

namespace pyboard::literal {
namespace {

using Items = Value::Items;

struct ReprCase {
    std::string data;
    std::string repr;
};

// The quote rule from the table: a single quote with no double quote gives double quotes and no
// escape; otherwise single quotes are used, with the single quote escaped. Control bytes and bytes
// from 0x7f up become lowercase \x escapes, apart from \t, \n and \r.
TEST(BytesRepr, WritesMicroPythonsForm) {
    const ReprCase cases[] = {
        {"", "b''"},
        {"A'B", "b\"A'B\""},    // single quote only: double quotes, nothing escaped
        {"A'\"", "b'A\\'\"'"},  // both: single quotes, the single quote escaped
        {"say \"hi\"", "b'say \"hi\"'"},
        {"\\", "b'\\\\'"},
        {"\xe4", "b'\\xe4'"},
        {"\x7f", "b'\\x7f'"},
        {"\t\n\r", "b'\\t\\n\\r'"},
        {std::string("\x00\x1f ~", 4), "b'\\x00\\x1f ~'"},
        {"'\\", "b\"'\\\\\""},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes_repr(c.data), c.repr) << c.repr;
}

// Each of the 256 single bytes must read back, and then all of them in one literal.
TEST(BytesRepr, EveryByteValueReadsBack) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        const std::string one(1, static_cast<char>(c));
        EXPECT_EQ(read(bytes_repr(one)).as_bytes(), one) << c;
        all += one;
    }
    EXPECT_EQ(read(bytes_repr(all)).as_bytes(), all);
}

struct ReadCase {
    std::string text;
    Value value;
};

TEST(LiteralRead, ReadsEveryForm) {
    const ReadCase cases[] = {
        {"0", Value::integer(0)},
        {"-42", Value::integer(-42)},
        {" \t\r\n 7 \n", Value::integer(7)},
        {"9223372036854775807", Value::integer(INT64_MAX)},
        {"-9223372036854775808", Value::integer(INT64_MIN)},
        {"123456789012345678901234567890", Value::big_integer("123456789012345678901234567890")},
        {"-0009223372036854775808000", Value::big_integer("-9223372036854775808000")},
        {"1.5", Value::real(1.5)},
        {"-2.5e-3", Value::real(-0.0025)},
        {"1e+100", Value::real(1e100)},
        {".5", Value::real(0.5)},
        {"True", Value::boolean(true)},
        {"False", Value::boolean(false)},
        {"None", Value()},
        {"b'ab' b'cd'", Value::bytes("abcd")},
        {"b'ab'b\"cd\"", Value::bytes("abcd")},
        {"b'\\xE4\\xe4'", Value::bytes("\xe4\xe4")},
        {"B'x'", Value::bytes("x")},
        {"b\"\\'\\\"\"", Value::bytes("'\"")},
        {"b'\\'\\\"'", Value::bytes("'\"")},
        {"b'\\a\\b\\f\\v\\t\\n\\r\\\\'", Value::bytes("\a\b\f\v\t\n\r\\")},
        {"b'a\\\nb'", Value::bytes("ab")},
        {"b'a\\\r\nb'", Value::bytes("ab")},
        {"b'\\0\\12\\101\\377\\1234'", Value::bytes(std::string("\0\n"
                                                                "A\xff"
                                                                "S4",
                                                                6))},
        {"b'''a'b\nc'''", Value::bytes("a'b\nc")},
        {"b''", Value::bytes("")},
        {"'lib'", Value::text("lib")},
        {"\"\xe4\xb8\xad\"", Value::text("\xe4\xb8\xad")},
        {"'\\xe4\\u4e2d\\U0001F600\\101'", Value::text("\xc3\xa4\xe4\xb8\xad\xf0\x9f\x98\x80"
                                                       "A")},
        {"'a' \"b\"", Value::text("ab")},
        {"()", Value::tuple({})},
        {"(1)", Value::integer(1)},
        {"(1,)", Value::tuple({Value::integer(1)})},
        {"( 1 , 2 , )", Value::tuple({Value::integer(1), Value::integer(2)})},
        {"[]", Value::list({})},
        {"[('lib', 16384, 0, 0),]",
         Value::list({Value::tuple(
             {Value::text("lib"), Value::integer(16384), Value::integer(0), Value::integer(0)})})},
        {"[[[]]]", Value::list({Value::list({Value::list({})})})},
        {"{}", Value::dict({})},
        {"{'a': 1, (2,): [3],}",
         Value::dict({{Value::text("a"), Value::integer(1)},
                      {Value::tuple({Value::integer(2)}), Value::list({Value::integer(3)})}})},
        {"{1, 'x',}", Value::set({Value::integer(1), Value::text("x")})},
        {"set( )", Value::set({})},
    };
    // The try keeps a ParseError from ending the loop and reports which text failed.
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(read(c.text), c.value) << c.text;
        } catch (const ParseError& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

TEST(LiteralRead, RefusesWhatIsNoSingleLiteral) {
    const std::string cases[] = {
        "",          "   ",        "1 2",
        "1,",        "b'ab",       "b'a\nb'",
        "b'\\x4'",   "b'\\xg0'",   "b'\\400'",
        "b'\\q'",    "b'\\u0041'", "b'\xc3\xa4'",
        "'\\ud800'", "b'a' 'b'",   "[1 2]",
        "[1,,]",     "[,]",        "(1",
        "{1: }",     "{1: 2, 3}",  "{[1]: 2}",
        "{[1]}",     "{(1, [2])}", "Truex",
        "true",      "nan",        "inf",
        "1j",        "0x10",       "-",
        "- 1",       ".",          "1e",
        "1e999",     "set(1)",     "b'\\",
        "\xff",      "'\xc0\x80'", std::string("\0", 1),
    };
    for (const auto& text : cases) {
        EXPECT_THROW(read(text), ParseError) << text;
    }
}

TEST(LiteralRead, NestingIsBounded) {
    // Exactly max_depth levels are accepted; one more must fail.
    EXPECT_NO_THROW(read(std::string(max_depth, '[') + std::string(max_depth, ']')));
    EXPECT_THROW(read(std::string(max_depth + 1, '[') + std::string(max_depth + 1, ']')),
                 ParseError);
    // Far deeper than any stack would take, unclosed.
    EXPECT_THROW(read(std::string(1'000'000, '(')), ParseError);
}

TEST(LiteralValue, AccessorsCheckTheKind) {
    EXPECT_THROW(read("b'x'").as_int(), KindError);
    EXPECT_THROW(read("1").as_bytes(), KindError);
    EXPECT_THROW(read("'x'").as_bytes(), KindError);
    EXPECT_THROW(read("{}").as_items(), KindError);
    // A value past int64 is a big integer, and as_int refuses it rather than cutting it down.
    EXPECT_THROW(read("99999999999999999999").as_int(), KindError);
    // Tuples and sets give their items, while a dict does not.
    EXPECT_EQ(read("(1, 2)").as_items().size(), 2u);
    EXPECT_EQ(read("{3}").as_items().front().as_int(), 3);
}

}  // namespace
}  // namespace pyboard::literal
