// Each reset strategy as a recorded timeline of line changes and pauses.
#include <gtest/gtest.h>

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
