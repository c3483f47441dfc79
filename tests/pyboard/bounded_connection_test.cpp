// A run's time limit on its board connection: every wait of the protocol fails once it has
// passed, however the board paces its answers, and a write stops between its pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/pyboard/fake_board.h"
#include "tools/pyboard/bounded_connection.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"

namespace pyboard {
namespace {

using namespace std::chrono_literals;
using testing::FakeBoard;

RunLimit limitOf(std::chrono::milliseconds length) {
    return {std::chrono::steady_clock::time_point(length), length};
}

std::string timeIsUp(int seconds) {
    return "the run took longer than its limit of " + std::to_string(seconds) +
           " s: the board answers too slowly";
}

// Each answer comes 9.5 s late, within every wait's 10 s: 28.5 s per execution, as long as the
// board likes without the limit.
TEST(BoundedConnection, ABoardThatAnswersJustInTimeIsGivenUpOnWhenTheRunsTimeIsUp) {
    auto fake = std::make_unique<FakeBoard>();
    FakeBoard& board = *fake;
    constexpr auto tick = 10ms;  // one look at the board
    constexpr long late = 950;   // looks
    for (int i = 0; i < 10; ++i) {
        board.silence(late).send(">").awaitWrite().silence(late).send("OK").silence(late).send(
            "\x04\x04");
    }
    Pyboard pyb(
        std::make_unique<BoundedConnection>(std::move(fake), limitOf(60s), board.clock(tick)),
        board.pause(), board.clock(tick));
    pyb.use_raw_paste = false;
    std::string error;
    int done = 0;
    try {
        for (; done < 10; ++done) pyb.exec_("w(b'x')");
    } catch (const PyboardError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, timeIsUp(60));
    EXPECT_EQ(done, 2);  // the third is cut short at the first look past the limit
    EXPECT_EQ(board.elapsed(tick), 60s);
}

TEST(BoundedConnection, AWriteStopsBetweenItsPiecesYetAFirstPieceAlwaysGoes) {
    auto fake = std::make_unique<FakeBoard>();
    FakeBoard& board = *fake;
    // Each piece the board takes costs a second.
    const Clock clock = [&board] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(board.writes.size()));
    };
    BoundedConnection line(std::move(fake), limitOf(25s), clock);

    EXPECT_EQ(line.write(std::string(150, 'a')), 150u);
    EXPECT_THAT(board.writes, ::testing::ElementsAre(std::string(64, 'a'), std::string(64, 'a'),
                                                     std::string(22, 'a')));
    board.writes.clear();
    for (int i = 0; i < 24; ++i) board.writes.push_back("earlier");  // 24 s have passed

    std::string error;
    try {
        line.write(std::string(150, 'b'));
    } catch (const PyboardError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, timeIsUp(25));
    EXPECT_EQ(board.writes.back(), std::string(64, 'b'));  // it took the last second

    // What the tool sends after a failure (leaving the raw REPL) still goes; no wait does.
    EXPECT_EQ(line.write("\r\x02"), 2u);
    EXPECT_EQ(board.writes.back(), "\r\x02");
    EXPECT_THROW(line.inWaiting(), PyboardError);
    EXPECT_THROW(line.read(1), PyboardError);
    EXPECT_THROW(line.waitReadable(10ms), PyboardError);
}

}  // namespace
}  // namespace pyboard
