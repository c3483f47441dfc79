// Each reset strategy as a recorded timeline of line changes and pauses.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/flasher/fake_link.h"
#include "tools/flasher/reset.h"

namespace flasher {
namespace {

using testing::FakeLink;
using testing::FakeTime;

std::vector<std::string> timelineOf(const ResetSequence& sequence) {
    std::vector<std::string> timeline;
    FakeTime time(&timeline);
    FakeLink link(
        time, [](const testing::Request&) { return std::string(); }, &timeline);
    runReset(sequence, link, time);
    return timeline;
}

TEST(ResetTimeline, EachStrategy) {
    struct Case {
        ResetSequence sequence;
        std::vector<std::string> expected;
    };
    // Every RTS change is followed by DTR sent again at its current level.
    const Case cases[] = {
        {classicReset(Milliseconds(50)),
         {"DTR=0", "RTS=1", "DTR=0", "wait 100", "DTR=1", "RTS=0", "DTR=1", "wait 50", "DTR=0"}},
        {classicReset(Milliseconds(550)),
         {"DTR=0", "RTS=1", "DTR=0", "wait 100", "DTR=1", "RTS=0", "DTR=1", "wait 550", "DTR=0"}},
        {tightReset(Milliseconds(50)),
         {"DTR=0,RTS=0", "DTR=1,RTS=1", "DTR=0,RTS=1", "wait 100", "DTR=1,RTS=0", "wait 50",
          "DTR=0,RTS=0"}},
        {usbJtagReset(),
         {"RTS=0", "DTR=0", "DTR=0", "wait 100", "DTR=1", "RTS=0", "DTR=1", "wait 100", "RTS=1",
          "DTR=1", "DTR=0", "RTS=1", "DTR=0", "wait 100", "DTR=0", "RTS=0", "DTR=0"}},
        {hardReset(), {"RTS=1", "DTR=0", "wait 100", "RTS=0", "DTR=0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timelineOf(c.sequence), c.expected) << c.sequence.name;
    }
}

// The (DTR, RTS) states the port shows, in order, as the recorded line changes leave them.
std::vector<std::pair<bool, bool>> lineStates(const std::vector<std::string>& timeline) {
    std::vector<std::pair<bool, bool>> states;
    bool dtr = false, rts = false;
    for (const auto& event : timeline) {
        if (event.starts_with("wait")) continue;
        // "DTR=1", "RTS=0" or "DTR=1,RTS=0".
        std::size_t at = 0;
        do {
            (event[at] == 'D' ? dtr : rts) = event[at + 4] == '1';
            at = event.find(',', at);
        } while (at++ != std::string::npos);
        states.emplace_back(dtr, rts);
    }
    return states;
}

TEST(ResetTimeline, TheTightResetNeverReleasesEnWhileGpio9IsHeld) {
    // From (DTR 0, RTS 1), EN held low, to (1, 0), EN released with GPIO9 low: a passing
    // (1, 1) would hold both, and a (0, 0) would let the chip boot its firmware.
    auto between = [](const ResetSequence& sequence) {
        const auto states = lineStates(timelineOf(sequence));
        const auto from = std::find(states.begin(), states.end(), std::pair{false, true});
        const auto to = std::find(from, states.end(), std::pair{true, false});
        EXPECT_NE(to, states.end()) << sequence.name;
        return std::vector<std::pair<bool, bool>>(from, to == states.end() ? to : to + 1);
    };
    using S = std::vector<std::pair<bool, bool>>;
    EXPECT_EQ(between(tightReset(Milliseconds(50))), (S{{false, true}, {true, false}}));
    // One line per call cannot help it: what the tight reset is there to avoid.
    EXPECT_EQ(between(classicReset(Milliseconds(50))),
              (S{{false, true}, {false, true}, {true, true}, {true, false}}));
}

TEST(ResetTimeline, StrategiesChosenForPortAndSystem) {
    struct Case {
        Before before;
        bool usbJtag, posix;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {Before::defaultReset, false, true, {"tight", "classic", "tight", "classic"}},
        {Before::defaultReset, false, false, {"classic", "classic"}},
        {Before::defaultReset, true, true, {"usb-jtag"}},
        {Before::defaultReset, true, false, {"usb-jtag"}},
        {Before::usbReset, false, true, {"usb-jtag"}},
        {Before::noReset, true, true, {"none"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& s : connectSequences(c.before, c.usbJtag, c.posix))
            names.push_back(s.name);
        EXPECT_EQ(names, c.names);
    }
    // The bridge strategies try the short delay before the long one.
    auto sequences = connectSequences(Before::defaultReset, false, false);
    EXPECT_EQ(sequences[0].steps[5].wait, Milliseconds(50));
    EXPECT_EQ(sequences[1].steps[5].wait, Milliseconds(550));
}

}  // namespace
}  // namespace flasher
