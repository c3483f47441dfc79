// The memory that reading one hostile message costs, counted by a hook on every allocation of
// this program (a program of its own, so that no other test's threads allocate meanwhile).
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>

#include "bridge/server/messages.h"

namespace {

std::size_t live = 0, peak = 0;

// Kept out of line: the compiler would otherwise pair the new and delete expressions it sees
// with malloc and free and warn.
[[gnu::noinline]] void* take(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    live += malloc_usable_size(block);
    if (live > peak) peak = live;
    return block;
}

[[gnu::noinline]] void give(void* block) {
    if (block == nullptr) return;
    live -= malloc_usable_size(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return take(size);
}

void operator delete(void* pointer) noexcept {
    give(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept {
    give(pointer);
}

namespace bridge {
namespace {

struct Shape {
    const char* name;
    std::string message;
    enum class Outcome { Read, NotJson, TooLarge } outcome;
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

class ParseMemoryTest : public ::testing::TestWithParam<Shape> {};

// The library's report of a parse error quotes the whole token it stopped at (the key and what
// followed it, the number, the string up to its fault) and builds it several times over; the
// reader stops the parse before it. What remains is the library's reading of a long valid
// token: its two buffers, grown by doubling, take up to about four times the token.
TEST_P(ParseMemoryTest, ReadsWithinFiveTimesTheMessage) {
    const Shape& shape = GetParam();
    const std::size_t before = live;
    peak = live;
    Shape::Outcome outcome = Shape::Outcome::Read;
    try {
        parseCommand(shape.message);
    } catch (const MalformedMessage& e) {
        outcome = Shape::Outcome::NotJson;
        EXPECT_LT(std::string(e.what()).size(), 400u);
    } catch (const OversizedEcho&) {
        outcome = Shape::Outcome::TooLarge;
    }
    EXPECT_EQ(outcome, shape.outcome);
    EXPECT_LE(peak - before, 5 * shape.message.size())
        << "peak " << (peak - before) << " bytes for a message of " << shape.message.size();
}

const std::size_t kLong = 1'000'000;
const std::string kRun(kLong, 'a');

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseMemoryTest,
    ::testing::Values(
        Shape{"KeyThenSyntaxError", "{\"" + kRun + "\" x", Shape::Outcome::NotJson},
        Shape{"OverflowingNumber", R"({"cmd":"x","device":)" + std::string(kLong, '7') + "}",
              Shape::Outcome::NotJson},
        Shape{"NumberThenBadExponent", R"({"cmd":"x","device":1.)" + std::string(kLong, '5') + "e}",
              Shape::Outcome::NotJson},
        Shape{"StringWithBadEscape", R"({"cmd":"x","device":1,"p":")" + kRun + R"(\q"})",
              Shape::Outcome::NotJson},
        Shape{"StringWithControlCharacter", R"({"cmd":"x","device":1,"p":")" + kRun + "\x01\"}",
              Shape::Outcome::NotJson},
        Shape{"StringNeverClosed", R"({"cmd":"x","device":1,"p":")" + kRun,
              Shape::Outcome::NotJson},
        Shape{"StringWhereAKeyIsDue", R"({"cmd":"x","device":1 ")" + kRun + R"("})",
              Shape::Outcome::NotJson},
        Shape{"LiteralsThenSyntaxError",
              R"({"cmd":"x","device":1,"p":[)" +
                  [] {
                      std::string run;
                      while (run.size() < kLong) run += "true,";
                      return run;
                  }() +
                  "x]}",
              Shape::Outcome::NotJson},
        Shape{"WhitespaceThenSyntaxError",
              R"({"cmd":"x","device":1)" + std::string(kLong, ' ') + "x}", Shape::Outcome::NotJson},
        Shape{"UnknownCommandOf0x7F",
              R"({"device":1,"cmd":")" + std::string(kLong, '\x7f') + R"("})",
              Shape::Outcome::TooLarge},
        Shape{"LongMember", R"({"cmd":"x","device":1,"pad":")" + kRun + R"("})",
              Shape::Outcome::Read},
        Shape{"LongProgram", R"({"cmd":"run","device":1,"port":"p","file":")" + kRun + R"("})",
              Shape::Outcome::Read}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bridge
