/*
 * Tests the Pyboard protocol code against scripted fake boards: reading until a marker within a
 * budget of looks, reset and leaving the raw REPL, entering the raw REPL through its interrupt
 * loop, executions in raw paste and in the plain raw REPL, following a program's output, and eval,
 * get_time, execfile and error conversion. Most tests build a Rig, script the board's answers in
 * order, run one Pyboard call and then check the board's record of writes, pauses and looks.
 * TricklingBoard keeps its own microsecond clock so that the timing of interrupts and answers can
 * be traced exactly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/pyboard/fake_board.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_folder.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"

namespace pyboard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeBoard;
using ::testing::HasSubstr;

// A Pyboard on a fake board; the board stays reachable through `board`.
struct Rig {
    // Owned by `pyb`; the raw pointer stays valid only as long as `pyb` does.
    FakeBoard* board;
    std::unique_ptr<Pyboard> pyb;

    // `tick`: every look at the board takes that long on the Pyboard's clock; 0: real time.
    explicit Rig(std::chrono::milliseconds tick = {}) {
        auto fake = std::make_unique<FakeBoard>();
        board = fake.get();
        // Pause and clock are taken from the board while `fake` still owns it, before ownership
        // moves into the Pyboard.
        Pause pause = board->pause();
        // With a tick the Pyboard reads time from the board's clock, so deadlines are reached by
        // counting looks instead of waiting; a default Clock keeps real time.
        Clock clock = tick.count() > 0 ? board->clock(tick) : Clock();
        pyb = std::make_unique<Pyboard>(std::move(fake), std::move(pause), std::move(clock));
    }
};

// Returns the message of the PyboardError that `f` throws, or a marker text when `f` returns
// normally; any other exception passes through.
template <typename F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const PyboardError& e) {
        return e.what();
    }
    return "(no PyboardError)";
}

// Expected pause events: true marks a pause the board may cut short by becoming readable, false a
// full pause, the kind AnEndedStreamCountsAsSilence requires.
const std::string wake10 = FakeBoard::pauseEvent(10ms, true);
const std::string full10 = FakeBoard::pauseEvent(10ms, false);
const std::string full500 = FakeBoard::pauseEvent(500ms, false);

// --- read_until -------------------------------------------------------------------------------

TEST(ReadUntil, SilentBoardUsesTheWholeBudget) {
    Rig r;
    // The default budget: 1000 empty looks with 10 ms pauses between them, that is 10 s.
    EXPECT_EQ(r.pyb->read_until(1, "\x04"), "");
    EXPECT_EQ(r.board->emptyLooks, 1000);
    EXPECT_EQ(r.board->pauses(10ms, true),
              999u);  // the look that reaches the budget does not pause
}

TEST(ReadUntil, FractionalTimeoutScalesTheBudget) {
    Rig r;
    // 0.25 s over 10 ms pauses gives 25 looks.
    EXPECT_EQ(r.pyb->read_until(1, "\x04", std::chrono::duration<double>(0.25)), "");
    EXPECT_EQ(r.board->emptyLooks, 25);
}

TEST(ReadUntil, LooksBeforeAndAfterTheFirstByteShareOneBudget) {
    Rig r;
    // 600 silent looks, then a byte: the first byte does not renew the budget, so only 400 more
    // looks remain and the total stays 1000.
    r.board->silence(600).send("x");
    EXPECT_EQ(r.pyb->read_until(1, "\x04"), "x");
    EXPECT_EQ(r.board->emptyLooks, 1000);
}

TEST(ReadUntil, ASecondByteRenewsTheBudget) {
    Rig r;
    // After the first byte each new byte restarts the budget: 600 + 399 looks reach "y", then a
    // full 1000 run out.
    r.board->silence(600).send("x").silence(399).send("y");
    EXPECT_EQ(r.pyb->read_until(1, "\x04"), "xy");
    EXPECT_EQ(r.board->emptyLooks, 600 + 399 + 1000);
}

TEST(ReadUntil, StopsRightAtTheEnding) {
    Rig r;
    r.board->send("raw REPL; CTRL-B to exit\r\n>rest");
    // Reading stops at the last byte of the marker, leaving "rest" for the next call.
    EXPECT_EQ(r.pyb->read_until(1, "exit\r\n>"), "raw REPL; CTRL-B to exit\r\n>");
    EXPECT_EQ(r.pyb->read_until(1, "t"), "rest");
}

TEST(ReadUntil, ConsumerGetsEveryByteAndOnlyTheLastIsReturned) {
    Rig r;
    r.board->send("hel").silence(5).send("lo\x04tail");
    std::string seen;
    // The consumer gets every byte up to and including the marker, the return holds only the last
    // piece read, and "tail" stays unread.
    EXPECT_EQ(r.pyb->read_until(1, "\x04", 10s, [&](std::string_view b) { seen += b; }), "\x04");
    EXPECT_EQ(seen, "hello\x04");
}

TEST(ReadUntil, NoLimitWaitsForALateBoard) {
    Rig r;
    r.board->silence(5000).send("late\x04");
    // Timeout::forever() waits through 5000 silent looks, five times the default budget.
    EXPECT_EQ(r.pyb->read_until(1, "\x04", Timeout::forever()), "late\x04");
    EXPECT_EQ(r.board->emptyLooks, 5000);
    EXPECT_TRUE(r.board->scriptDone());
}

TEST(ReadUntil, WithoutLimitAQuietBoardIsLookedAtOnce) {
    Rig r;
    r.board->silence(1).send("late\x04");
    // With onceBegun an empty first look ends the wait at once, without any pause, and the byte
    // still queued is read by the next call.
    EXPECT_EQ(r.pyb->read_until(1, "\x04", Timeout::onceBegun()), "\x04");
    EXPECT_EQ(r.board->looks, 1);
    EXPECT_TRUE(r.board->events.empty());
    EXPECT_EQ(r.pyb->read_until(1, "\x04", Timeout::onceBegun()), "late\x04");  // nothing was read
}

TEST(ReadUntil, WithoutLimitASlowEndingIsWaitedFor) {
    Rig r;
    // Once bytes are under way onceBegun has no limit: 3000 silent looks between "a" and the
    // marker are waited through.
    r.board->send("a").silence(3000).send("b\x04");
    EXPECT_EQ(r.pyb->read_until(1, "\x04", Timeout::onceBegun()), "ab\x04");
}

TEST(ReadUntil, AnEndedStreamCountsAsSilence) {
    // A child process that has gone stays readable but gives nothing.
    Rig r;
    // After end() the stream stays readable yet yields nothing; the wait must still take full
    // pauses, 999 of them, instead of waking at once each time.
    r.board->send("ab").end();
    EXPECT_EQ(r.pyb->read_until(1, "\x04"), "ab");
    EXPECT_EQ(r.board->pauses(10ms, false), 999u);  // full pauses: no spinning
}

// --- reset, exit ----------------------------------------------------------------------------

TEST(Reset, PulsesRtsWithDtrLow) {
    Rig r;
    ::testing::internal::CaptureStdout();
    r.pyb->reset();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "perform a reset\n");
    // The reset writes Ctrl-D, raises RTS with DTR low, drops RTS again, and says so on stdout.
    EXPECT_THAT(r.board->events, ElementsAre("w b'\\x04'", "rts 1", "dtr 0", "rts 0"));
}

TEST(ExitRawRepl, WritesCtrlBAndReadsNothing) {
    Rig r;
    r.pyb->in_raw_repl = true;
    r.board->send("unread");
    // Leaving the raw REPL writes "\r\x02" and never looks at the board, so pending output such as
    // "unread" stays where it is.
    r.pyb->exit_raw_repl();
    EXPECT_FALSE(r.pyb->in_raw_repl);
    EXPECT_THAT(r.board->writes, ElementsAre("\r\x02"));
    EXPECT_EQ(r.board->looks, 0);
}

// --- enter_raw_repl -------------------------------------------------------------------------

TEST(EnterRawRepl, SilentBoardCannotBeInterrupted) {
    Rig r;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(messageOf([&] { r.pyb->enter_raw_repl(); }), "could not interrupt running program");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "perform a reset\n");

    // Before the loop: Ctrl-B to leave any raw REPL, then two Ctrl-C around a full 10 ms pause.
    // Each round is two "\r\x03" writes around another full pause.
    std::vector<std::string> expected = {"w b'\\r\\x02'", "w b'\\x03'", full10, "w b'\\x03'"};
    auto interrupt = [&] {
        expected.insert(expected.end(), {"w b'\\r\\x03'", full10, "w b'\\r\\x03'"});
    };
    for (int i = 0; i < 50; ++i) interrupt();
    // After 50 rounds comes one reset followed by a 500 ms pause, then 150 more rounds, 200 in
    // all, before giving up.
    expected.insert(expected.end(), {"w b'\\x04'", "rts 1", "dtr 0", "rts 0", full500});
    for (int i = 0; i < 150; ++i) interrupt();
    EXPECT_EQ(r.board->events, expected);
    EXPECT_FALSE(r.pyb->in_raw_repl);
}

// A board on a serial line: each answer starts 1 ms after the request and its bytes follow
// 0.1 ms apart, on a clock that only pauses move. It is busy, deaf to interrupts, for its first
// 30 ms; then it answers every interrupt with its prompt, and "\r\x01" with the raw REPL banner.
class TricklingBoard : public Connection {
  public:
    // Arrival times in pending_ are on this clock, so inWaiting and read see only bytes whose time
    // has come.
    long long now = 0;  // microseconds
    std::vector<std::string> events;

    Pause pause() {
        // A pause that may wake on the board waits for readability, which jumps `now` to the first
        // byte's arrival when that falls inside the pause; a full pause moves `now` by the whole
        // length.
        return [this](std::chrono::milliseconds length, Connection* wakeOn) {
            if (wakeOn) {
                wakeOn->waitReadable(length);
            } else {
                now += length.count() * 1000;
            }
        };
    }

    Bytes read(std::size_t size) override {
        Bytes out;
        while (out.size() < size && !pending_.empty() && pending_.front().first <= now) {
            out += pending_.front().second;
            pending_.pop_front();
        }
        // Any read before a byte is due throws, so the test fails if the Pyboard reads without
        // first finding the board readable.
        if (out.empty()) throw std::logic_error("trickling board: read with nothing arrived");
        return out;
    }
    std::size_t write(std::string_view data) override {
        events.push_back("w " + literal::bytes_repr(data));
        // The banner request is answered at any time; the check on now >= 30000 is the busy spell
        // during which interrupts go unanswered.
        if (data == "\r\x01") answer("raw REPL; CTRL-B to exit\r\n>");
        if (data.find('\x03') != std::string_view::npos && now >= 30000) answer("\r\n>>> ");
        return data.size();
    }
    std::size_t inWaiting() override {
        std::size_t n = 0;
        // Counts only bytes that have already arrived; each comparison adds 0 or 1.
        for (const auto& [at, c] : pending_) n += at <= now;
        return n;
    }
    bool waitReadable(std::chrono::milliseconds limit) override {
        // If the first pending byte arrives within the limit the clock jumps to its arrival, never
        // backwards, and the wait succeeds; otherwise the whole limit passes.
        if (!pending_.empty() && pending_.front().first <= now + limit.count() * 1000) {
            now = std::max(now, pending_.front().first);
            return true;
        }
        now += limit.count() * 1000;
        return false;
    }
    void close() override {}
    void rts(bool on) override { events.push_back(on ? "rts 1" : "rts 0"); }

  private:
    void answer(std::string_view text) {
        // Example: a request at now 5000 with nothing pending queues bytes at 6000, 6100, 6200 and
        // so on; an answer queued before these arrive starts 100 µs after the last of them, so
        // answers never overlap.
        long long at = std::max(now + 1000, pending_.empty() ? 0 : pending_.back().first + 100);
        for (const char c : text) {
            pending_.emplace_back(at, c);
            at += 100;
        }
    }
    // Pairs of arrival time and byte in arrival order, since `answer` only appends later times.
    std::deque<std::pair<long long, char>> pending_;
};

TEST(EnterRawRepl, APromptThatTricklesInIsSeenWithoutAReset) {
    auto owned = std::make_unique<TricklingBoard>();
    TricklingBoard& board = *owned;
    Pause pause = board.pause();
    Pyboard pyb(std::move(owned), std::move(pause));
    ::testing::internal::CaptureStdout();
    // Nothing printed shows the loop found the prompt before it came to its reset.
    pyb.enter_raw_repl(false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Three rounds of interrupts while busy and one answered; no reset pulse.
    EXPECT_EQ(std::count(board.events.begin(), board.events.end(), "w b'\\r\\x03'"), 6);
    EXPECT_EQ(std::count(board.events.begin(), board.events.end(), "rts 1"), 0);
}

// The board's answers after the prompt loop, with and without soft reset.
void scriptRawBanner(FakeBoard& board, bool softReset) {
    // The first write awaited is the "\r\x01" asking for the raw REPL, after the prompt loop's
    // interrupts.
    board.awaitWrite();  // "\r\x01"
    if (softReset) {
        // With soft reset the board shows the banner, waits for the Ctrl-D, then reports OK and a
        // reboot before the second banner.
        board.send("\r\nraw REPL; CTRL-B to exit\r\n>").awaitWrite();  // "\x04"
        board.send("OK\r\nMPY: soft reboot\r\n");
    }
    board.send("raw REPL; CTRL-B to exit\r\n>");
}

TEST(EnterRawRepl, SoftResetWaitsForTheRebootAndLeavesThePromptUnread) {
    for (const bool softReset : {true, false}) {
        Rig r;
        r.board->send("output of a program\r\n>>> ");
        scriptRawBanner(*r.board, softReset);
        r.pyb->enter_raw_repl(softReset);
        EXPECT_TRUE(r.pyb->in_raw_repl);
        // Ctrl-B, two Ctrl-C, then "\r\x01": the prompt is already waiting, so none of the loop's
        // "\r\x03" rounds follow.
        std::vector<std::string> expected = {"\r\x02", "\x03", "\x03", "\r\x01"};
        if (softReset) expected.push_back("\x04");
        EXPECT_EQ(r.board->writes, expected) << softReset;
        // The banner's final ">" is not consumed by enter_raw_repl; the first execution reads it.
        EXPECT_EQ(r.pyb->read_until(1, ">"), ">");  // left for the first execution
        EXPECT_TRUE(r.board->scriptDone());
    }
}

struct PromptCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string outcome;  // "entered", or the error message
};

TEST(EnterRawRepl, PromptLoop) {
    // The last case shows broken-firmware text is recognised only within one chunk: split across
    // two it goes unseen and entry goes on.
    const PromptCase cases[] = {
        {"prompt ends the loop", {"\r\n>>> "}, "entered"},
        {"prompt then more bytes does not", {"\r\n>>> x", "\r\n>>> "}, "entered"},
        {"broken firmware",
         {"boot: No bootable app partitions in the partition table\r\n"},
         "firmware is broken"},
        {"broken firmware with a prompt",
         {"filesystem appears to be corrupted.\r\n>>> "},
         "firmware is broken"},
        {"broken text split between chunks",
         {"esp_image: Checksum", " failed.\r\n>>> "},
         "entered"},
    };
    for (const auto& c : cases) {
        Rig r;
        for (const auto& chunk : c.chunks) r.board->send(chunk);
        scriptRawBanner(*r.board, false);
        const std::string message = messageOf([&] { r.pyb->enter_raw_repl(false); });
        // A normal return maps to "entered" so that both outcomes compare in one expectation.
        EXPECT_EQ(message == "(no PyboardError)" ? "entered" : message, c.outcome) << c.name;
    }
}

TEST(EnterRawRepl, ChattyBoardIsResetAfter50ChunksAndGivenUpOnAfter200) {
    Rig r;
    // Each "noise" chunk is followed by one silent look, so the loop sees 250 separate chunks and
    // never a prompt.
    for (int i = 0; i < 250; ++i) r.board->send("noise\r\n").silence(1);
    ::testing::internal::CaptureStdout();
    // The prompt loop gives up silently; the banner wait then reads the noise and fails.
    EXPECT_EQ(messageOf([&] { r.pyb->enter_raw_repl(false); }), "could not enter raw repl");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The reset notice comes first, then the bytes the banner wait could not match, printed as a
    // Python bytes literal.
    EXPECT_THAT(out, ::testing::StartsWith("perform a reset\nb'noise\\r\\n"));
    // One 500 ms pause: exactly one reset happened.
    EXPECT_EQ(r.board->pauses(500ms, false), 1u);
}

TEST(EnterRawRepl, NlrJumpFailedStartsTheCountAgain) {
    Rig r;
    for (int i = 0; i < 40; ++i) r.board->send("noise");
    // Each run of 40 chunks stays under the 50 that bring a reset.
    r.board->send("\r\n>>> NLR jump failed, val=1\r\n");
    for (int i = 0; i < 40; ++i) r.board->send("noise");
    r.board->send("\r\n>>> ");
    scriptRawBanner(*r.board, false);
    r.pyb->enter_raw_repl(false);
    // Without the restart the count would have passed 50 and reset the board.
    EXPECT_EQ(r.board->pauses(500ms, false), 0u);
}

TEST(EnterRawRepl, MissingBannerIsPrintedAndFails) {
    Rig r;
    r.board->send("\r\n>>> ").awaitWrite().send("nonsense");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(messageOf([&] { r.pyb->enter_raw_repl(); }), "could not enter raw repl");
    // The bytes read in place of the banner are printed as a bytes literal before the error.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "b'nonsense'\n");
}

// A board that never stops talking: every wait for a marker of the protocol, and for the end
// of a command the tool sent, ends 10 s after it began; the console line keeps its head and tail.
TEST(EndlessBoard, EveryWaitOfTheProtocolEndsInItsTime) {
    // Window sizes are little-endian: bytes 0x80 0x00 give 128, 0x00 0x01 give 256.
    const std::string window("\x80\x00", 2);  // 128
    const std::string wide("\x00\x01", 2);    // 256
    const std::string bootLoop =
        "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n"
        "rst:0x10 (RTCWDT_RTC_RESET),boot:0xc (SPI_FAST_FLASH_BOOT)\r\n"
        "invalid header: 0xffffffff\r\ninvalid header: 0xffffffff\r\n";
    const std::string advice =
        "the board runs no MicroPython (its ROM is printing boot messages): flash the firmware "
        "first\n";
    struct Case {
        const char* wait;
        std::function<void(FakeBoard&)> script;
        std::function<void(Pyboard&)> call;
        std::string message;  // its start
        const char* after;    // printed after the flood's line; nullptr: no such line
    };
    const auto enter = [](Pyboard& p) { p.enter_raw_repl(false); };
    // 200 bytes exceed a 128-byte window, so finishing the raw paste needs grants from the board.
    const auto start = [](Pyboard& p) { p.exec_raw_no_follow(std::string(200, 'p')); };
    const Case cases[] = {
        {"raw REPL banner", [](FakeBoard& b) { b.send("\r\n>>> ").awaitWrite().flood("x"); }, enter,
         "could not enter raw repl", ""},
        {"boot loop", [&](FakeBoard& b) { b.flood(bootLoop); }, enter, "could not enter raw repl",
         advice.c_str()},
        {"raw REPL prompt", [](FakeBoard& b) { b.flood("y"); }, start, "could not enter raw repl",
         nullptr},
        {"banner rest", [](FakeBoard& b) { b.send(">").awaitWrite().send("ra").flood("z"); }, start,
         "could not enter raw repl", ""},
        {"raw paste end",
         [&](FakeBoard& b) {
             // With a 256 window the 200 bytes go in one write followed by Ctrl-D; the board then
             // floods instead of answering the end.
             b.send(">").awaitWrite().send("R\x01").send(wide).awaitWrite().awaitWrite().flood("q");
         },
         start, "could not complete raw paste: b'qq", nullptr},
        {"window grants",
         [&](FakeBoard& b) { b.send(">").awaitWrite().send("R\x01").send(window).flood("\x01"); },
         start, "could not complete raw paste: the board sent window grants", nullptr},
        {"command output", [](FakeBoard& b) { b.send(">").awaitWrite().send("OK").flood("o"); },
         [](Pyboard& p) {
             p.use_raw_paste = false;
             p.exec_("print(1)");
         },
         "timeout waiting for first EOF reception", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        // Each look costs 1 ms on the board's clock, so the 10 s waits are reached by counting
        // looks, not by real time.
        Rig r(1ms);
        c.script(*r.board);
        support::StdoutCapture out;
        const std::string message = messageOf([&] { c.call(*r.pyb); });
        const std::string printed = out.textWithLineFeeds();
        EXPECT_THAT(message, ::testing::StartsWith(c.message));
        // The message stays under 10000 bytes however long the flood ran.
        EXPECT_LT(message.size(), 10000u);
        // 10 s from the wait's start, and not a moment more than the look that passed it.
        EXPECT_GE(r.board->elapsed(1ms), 10s);
        EXPECT_LT(r.board->elapsed(1ms), 13s);  // the prompt loop's looks come first
        if (c.after == nullptr) continue;
        // One line of the flood's head and tail (after the prompt loop's reset, if any), then
        // what follows it.
        const auto lineStart = printed.rfind("b'", printed.find(" bytes left out] b'"));
        const auto lineEnd = printed.find('\n', lineStart);
        ASSERT_NE(lineEnd, std::string::npos);
        EXPECT_THAT(printed.substr(0, lineStart), ::testing::AnyOf("", "perform a reset\n"));
        // The line stays under 6 × 4096 bytes even though the flood never ends.
        EXPECT_LT(lineEnd - lineStart, 6u * 4096);
        EXPECT_EQ(printed.substr(lineEnd + 1), c.after);
    }
}

// The output of a program the user runs may rightly go on for longer than any wait.
TEST(EndlessBoard, AProgramsOutputIsFollowedPastTheWait) {
    Rig r(1ms);
    const std::string output(30000, 'o');
    // With 1 ms a look, following 30000 bytes of output takes over 25 s of board time, well past
    // the 10 s wait of the protocol.
    r.board->send(">").awaitWrite().send("OK").send(output + "\x04\x04");
    r.pyb->use_raw_paste = false;
    std::size_t shown = 0;
    const auto result = r.pyb->exec_raw("run()", Timeout::forever(),
                                        [&](std::string_view b) { shown += b.size(); });
    EXPECT_EQ(result, ExecResult("", ""));
    // The consumer sees the output and the first Ctrl-D that ends it, 30001 bytes; out stays
    // empty, as output given to a consumer is not also returned.
    EXPECT_EQ(shown, output.size() + 1);
    EXPECT_GT(r.board->elapsed(1ms), 25s);
}

// --- executions -----------------------------------------------------------------------------

TEST(RawPaste, WindowPacesTheProgram) {
    Rig r;
    const std::string program(300, 'p');
    // Window 128: after each full slice the board grants another window with \x01, and it answers
    // the final Ctrl-D with its own before the output.
    r.board->send(">").awaitWrite().send("R\x01").send(std::string("\x80\x00", 2));
    r.board->awaitWrite().send("\x01").awaitWrite().send("\x01").awaitWrite();
    r.board->awaitWrite().send("\x04").send("out\x04\x04");
    EXPECT_EQ(r.pyb->exec_raw(program), ExecResult("out", ""));
    // 300 = 128 + 128 + 44; the first write asks for raw paste.
    EXPECT_THAT(r.board->writes, ElementsAre("\x05"
                                             "A\x01",
                                             std::string(128, 'p'), std::string(128, 'p'),
                                             std::string(44, 'p'), "\x04"));
    EXPECT_TRUE(r.pyb->use_raw_paste);
}

TEST(RawPaste, EarlyWindowGrantEnlargesTheWindow) {
    Rig r;
    // The grant arrives before any slice is sent, so the first write may hold 256 bytes; 300 - 256
    // leaves 44.
    r.board->send(">").awaitWrite().send("R\x01").send(std::string("\x80\x00", 2)).send("\x01");
    r.board->awaitWrite().send("\x01").awaitWrite().awaitWrite().send("\x04\x04\x04");
    r.pyb->exec_raw(std::string(300, 'p'));
    EXPECT_THAT(r.board->writes, ElementsAre("\x05"
                                             "A\x01",
                                             std::string(256, 'p'), std::string(44, 'p'), "\x04"));
}

TEST(RawPaste, BoardEndingEarlyIsAnsweredAndTheRestNotSent) {
    Rig r;
    r.board->send(">").awaitWrite().send("R\x01").send(std::string("\x80\x00", 2));
    // After 128 bytes the board sends Ctrl-D early; the Pyboard answers with Ctrl-D, sends none of
    // the other 172 bytes, and reads the error output.
    r.board->awaitWrite().send("\x04").awaitWrite().send("\x04SyntaxError\x04");
    EXPECT_EQ(r.pyb->exec_raw(std::string(300, 'p')), ExecResult("", "SyntaxError"));
    EXPECT_THAT(r.board->writes, ElementsAre("\x05"
                                             "A\x01",
                                             std::string(128, 'p'), "\x04"));
}

TEST(RawPaste, Failures) {
    const std::string window("\x80\x00", 2);  // 128
    const std::string wide("\x00\x01", 2);    // 256
    struct Case {
        std::function<void(FakeBoard&)> afterAccept;
        std::string message;
    };
    // A byte that is neither grant nor Ctrl-D mid-paste, a window size cut short, a zero window,
    // and a wrong answer to the closing Ctrl-D.
    const Case cases[] = {
        {[&](FakeBoard& b) { b.send(window).awaitWrite().send("A"); },
         "unexpected read during raw paste: b'A'"},
        {[&](FakeBoard& b) { b.send("\x80"); }, "could not read raw paste window size: b'\\x80'"},
        {[&](FakeBoard& b) { b.send(std::string("\0\0", 2)); },
         "could not read raw paste window size: b'\\x00\\x00'"},
        {[&](FakeBoard& b) { b.send(wide).awaitWrite().awaitWrite().send("x"); },
         "could not complete raw paste: b'x'"},
    };
    for (const auto& c : cases) {
        Rig r;
        r.board->send(">").awaitWrite().send("R\x01");
        c.afterAccept(*r.board);
        EXPECT_EQ(messageOf([&] { r.pyb->exec_raw_no_follow(std::string(200, 'p')); }), c.message);
    }
}

// A board that stops answering at any step of an execution holds the tool no longer than the
// default wait, and the step's own error names what was missing.
TEST(Exec, SilentBoardAtEveryStepFailsAfterTheDefaultWait) {
    const std::string window("\x80\x00", 2);  // 128
    struct Case {
        const char* step;
        bool rawPaste;
        std::function<void(FakeBoard&)> script;
        std::string message;
        std::string printed;
    };
    const Case cases[] = {
        {"raw-paste answer", true, [](FakeBoard& b) { b.send(">").awaitWrite(); },
         "could not enter raw repl", "b''\n"},
        {"window size", true, [](FakeBoard& b) { b.send(">").awaitWrite().send("R\x01"); },
         "could not read raw paste window size: b''", ""},
        {"window grant", true,
         [&](FakeBoard& b) { b.send(">").awaitWrite().send("R\x01").send(window); },
         "unexpected read during raw paste: b''", ""},
        {"OK", false, [](FakeBoard& b) { b.send(">").awaitWrite(); },
         "could not exec command (response: b'')", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Rig r;
        // Each case sets raw paste on or off, so both execution paths are checked.
        r.pyb->use_raw_paste = c.rawPaste;
        c.script(*r.board);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(messageOf([&] { r.pyb->exec_raw(std::string(200, 'p')); }), c.message);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        // 999 wakeable 10 ms pauses: every step waits the default 10 s and no longer.
        EXPECT_EQ(r.board->pauses(10ms, true), 999u);
        EXPECT_TRUE(r.board->scriptDone());
    }
}

TEST(PlainRawRepl, RefusedOrUnknownRawPasteFallsBackForGood) {
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"refused", std::string("R\x00", 2)},
        {"not understood", "ra"},
    };
    for (const auto& c : cases) {
        Rig r;
        r.board->send(">").awaitWrite().send(c.answer);
        // "ra" plus this rest makes the raw REPL banner, so the Pyboard reads it as a REPL that
        // does not know raw paste.
        if (c.answer == "ra") r.board->send("w REPL; CTRL-B to exit\r\n>");
        r.board->awaitWrite().send("OK1\x04\x04");
        r.board->execution("2");
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(r.pyb->exec_("a"), "1") << c.name;
        EXPECT_EQ(r.pyb->exec_("b"), "2") << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(r.pyb->use_raw_paste);
        // The raw paste request appears once: after a refusal or an unknown answer it is not tried
        // again.
        EXPECT_THAT(r.board->writes, ElementsAre("\x05"
                                                 "A\x01",
                                                 "a", "\x04", "b", "\x04"))
            << c.name;
    }
}

TEST(PlainRawRepl, SendsSlicesWithFullPauses) {
    Rig r;
    r.pyb->use_raw_paste = false;
    // 600 = 256 + 256 + 88, each slice followed by a full 10 ms pause, then Ctrl-D.
    const std::string program =
        std::string(256, 'a') + std::string(256, 'b') + std::string(88, 'c');
    r.board->execution();
    r.pyb->exec_raw(program);
    EXPECT_THAT(r.board->events,
                ElementsAre("w b'" + std::string(256, 'a') + "'", full10,
                            "w b'" + std::string(256, 'b') + "'", full10,
                            "w b'" + std::string(88, 'c') + "'", full10, "w b'\\x04'"));
}

TEST(PlainRawRepl, EmptyProgramWritesNoSlice) {
    Rig r;
    r.pyb->use_raw_paste = false;
    r.board->execution();
    r.pyb->exec_raw("");
    EXPECT_THAT(r.board->writes, ElementsAre("\x04"));
}

TEST(PlainRawRepl, Failures) {
    {
        Rig r;
        r.pyb->use_raw_paste = false;
        // "NO" in place of "OK" is quoted in the error.
        r.board->send(">").awaitWrite().send("NO");
        EXPECT_EQ(messageOf([&] { r.pyb->exec_raw_no_follow("x"); }),
                  "could not exec command (response: b'NO')");
    }
    {
        Rig r;  // no prompt: nothing printed
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(messageOf([&] { r.pyb->exec_raw_no_follow("x"); }), "could not enter raw repl");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(r.board->writes.empty());
    }
    {
        Rig r;  // neither answer nor banner: printed
        // The two bytes read as the raw-paste answer are neither answer; the bytes read next, in
        // place of the banner's rest, are printed.
        r.board->send(">").awaitWrite().send("??").send("garbage");
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(messageOf([&] { r.pyb->exec_raw_no_follow("x"); }), "could not enter raw repl");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "b'garbage'\n");
    }
}

TEST(Follow, TimeoutsNameTheMissingEnd) {
    {
        Rig r;
        // 1 s at 10 ms a look: 100 empty looks.
        EXPECT_EQ(messageOf([&] { r.pyb->follow(1s); }), "timeout waiting for first EOF reception");
        EXPECT_EQ(r.board->emptyLooks, 100);
    }
    {
        Rig r;
        // The first Ctrl-D ends the output; the error output never ends, so the second wait times
        // out.
        r.board->send(
            "out\x04"
            "err");
        EXPECT_EQ(messageOf([&] { r.pyb->follow(1s); }),
                  "timeout waiting for second EOF reception");
    }
}

TEST(Follow, WithoutLimitEachWaitLooksOnceThenGoesOnUntilItsEnd) {
    {
        Rig r;  // a quiet board
        // Each of the two waits looks once and finds nothing: two looks, no pause.
        EXPECT_EQ(r.pyb->follow(Timeout::onceBegun()), ExecResult("", ""));
        EXPECT_EQ(r.board->looks, 2);
        EXPECT_TRUE(r.board->events.empty());
    }
    {
        Rig r;  // output under way: waited for to its end, however slow
        // After "c\x04" the second wait looks once, finds silence and ends, so "late" is left
        // unread.
        r.board->send("ab").silence(3000).send("c\x04").silence(5).send("late\x04");
        std::string shown;
        const auto [out, err] =
            r.pyb->follow(Timeout::onceBegun(), [&](std::string_view b) { shown += b; });
        EXPECT_EQ(shown, "abc\x04");
        EXPECT_EQ(err, "");
        EXPECT_FALSE(r.board->scriptDone());
    }
}

TEST(Follow, WithoutLimitALateProgramsOutputIsNotLost) {
    Rig r;
    r.pyb->use_raw_paste = false;
    // 20000 silent looks, 200 s at 10 ms, separate OK from the output; the execution has begun, so
    // the wait goes on.
    r.board->send(">").awaitWrite().send("OK").silence(20000).send("done\r\n\x04").silence(500);
    r.board->send("\x04");
    std::string shown;
    const auto [out, err] =
        r.pyb->exec_raw("slow()", Timeout::onceBegun(), [&](std::string_view b) { shown += b; });
    EXPECT_EQ(shown, "done\r\n\x04");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(r.board->scriptDone());
}

TEST(Exec, ErrorOutputFailsWithThreeValues) {
    for (const std::string out : {"", "partial"}) {
        Rig r;
        r.pyb->use_raw_paste = false;
        // Error output makes exec_ throw whether or not output came before it.
        r.board->execution(out, "Traceback\r\nNameError\r\n");
        try {
            r.pyb->exec_("x");
            ADD_FAILURE() << "no error";
        } catch (const PyboardError& e) {
            EXPECT_TRUE(e.isException());
            EXPECT_STREQ(e.what(), "exception");
            EXPECT_EQ(e.output(), out);
            EXPECT_EQ(e.errorOutput(), "Traceback\r\nNameError\r\n");
        }
    }
}

TEST(Exec, ConsumerShowsOutputWithoutMarkers) {
    Rig r;
    r.pyb->use_raw_paste = false;
    r.board->execution("hello\r\n");
    support::StdoutCapture capture;
    // stdout_write_bytes prints the output without its Ctrl-D markers; exec_ returns nothing, as
    // the consumer took it.
    EXPECT_EQ(r.pyb->exec_("x", stdout_write_bytes), "");
    EXPECT_EQ(capture.take(), "hello\r\n");
}

TEST(StdoutWriteBytes, RemovesEveryEndMarker) {
    support::StdoutCapture capture;
    stdout_write_bytes(
        "\x04"
        "a\x04\x04"
        "b\r\n\xff\x04");
    // Every 0x04 goes wherever it sits; other bytes, 0xff among them, pass unchanged.
    EXPECT_EQ(capture.take(), "ab\r\n\xff");
}

TEST(Eval, PrintsOrReadsTheValue) {
    Rig r;
    r.pyb->use_raw_paste = false;
    // " 2\r\n" comes back as bytes "2": the printed line is trimmed before use.
    r.board->execution(" 2\r\n").execution("(1, b'x')\r\n");
    EXPECT_EQ(r.pyb->eval("1+1"), literal::Value::bytes("2"));
    EXPECT_EQ(r.pyb->eval("t", true),
              literal::Value::tuple({literal::Value::integer(1), literal::Value::bytes("x")}));
    // eval wraps the expression in print(...) or, when parsing, in print(repr(...)).
    EXPECT_THAT(r.board->programs(), ElementsAre("print(1+1)", "print(repr(t))"));
}

TEST(GetTime, SecondsSinceMidnight) {
    Rig r;
    r.pyb->use_raw_paste = false;
    // The tuple's fifth to seventh items are hours, minutes and seconds: 4 × 3600 + 5 × 60 + 6 =
    // 14706. The second answer is too short and fails.
    r.board->execution("(2024, 1, 2, 3, 4, 5, 6, 0)\r\n").execution("(2024, 1, 2)\r\n");
    EXPECT_EQ(r.pyb->get_time(), 14706);
    EXPECT_THAT(r.board->programs(), ElementsAre("print(pyb.RTC().datetime())"));
    EXPECT_THAT(messageOf([&] { r.pyb->get_time(); }),
                HasSubstr("could not read the board's time"));
}

TEST(Execfile, SendsTheFileAsItIs) {
    support::TempFolder folder;
    const auto path = folder.path() / "execfile.py";
    // CRLF and a lone 0xe4 byte: the file's bytes reach the board without newline or encoding
    // changes.
    std::ofstream(path, std::ios::binary) << "print('a')\r\n\xe4";
    Rig r;
    r.pyb->use_raw_paste = false;
    r.board->execution("a\r\n");
    EXPECT_EQ(r.pyb->execfile(path), "a\r\n");
    EXPECT_THAT(r.board->programs(), ElementsAre("print('a')\r\n\xe4"));
    std::filesystem::remove(path);

    // Once the file is gone execfile throws a std::system_error.
    EXPECT_THROW(r.pyb->execfile(path), std::system_error);
}

// --- convert --------------------------------------------------------------------------------

TEST(Convert, OnlyAMissingFileBecomesNotFound) {
    struct Case {
        PyboardError error;
        bool notFound;
    };
    // Only error output with an OSError line for errno 2 becomes not found; EACCES, ENOENT alone,
    // or the text in the message itself do not.
    const Case cases[] = {
        {PyboardError("", "Traceback\r\nOSError: [Errno 2] ENOENT\r\n"), true},
        {PyboardError("", "OSError: [Errno 13] EACCES\r\n"), false},
        {PyboardError("", "ENOENT"), false},
        {PyboardError("OSError ENOENT"), false},
    };
    for (const auto& c : cases) {
        // convert is expected to throw in each case: a system_error naming the path, or a
        // PyboardError equal to the original.
        try {
            c.error.convert("main.py");
        } catch (const std::system_error& e) {
            EXPECT_TRUE(c.notFound) << c.error.errorOutput();
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            EXPECT_THAT(e.what(), HasSubstr("main.py"));
        } catch (const PyboardError& e) {
            EXPECT_FALSE(c.notFound) << c.error.errorOutput();
            EXPECT_EQ(e.errorOutput(), c.error.errorOutput());
            EXPECT_STREQ(e.what(), c.error.what());
        }
    }
}

}  // namespace
}  // namespace pyboard
