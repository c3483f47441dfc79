/*
 * Builds the DTR/RTS reset sequences as plain step lists and plays them on a link. Small helpers
 * fill a ResetStep with the one or two line levels it sets and leave the other fields false or
 * zero. connectSequences picks the list of sequences for a Before setting and the kind of port,
 * and runReset replays one sequence step by step, pausing through Time on wait steps.
 */
#include "tools/flasher/reset.h"

namespace flasher {
namespace {

ResetStep dtr(bool on) {
    return {ResetStep::Kind::dtr, on, false, {}};
}
ResetStep rts(bool on) {
    return {ResetStep::Kind::rts, false, on, {}};
}
ResetStep both(bool dtrOn, bool rtsOn) {
    return {ResetStep::Kind::both, dtrOn, rtsOn, {}};
}
ResetStep wait(Milliseconds ms) {
    return {ResetStep::Kind::wait, false, false, ms};
}

}  // namespace

ResetSequence classicReset(Milliseconds delay) {
    // EN is held low (RTS true), then GPIO9 is pulled low (DTR true) before EN is released, so the
    // chip starts with GPIO9 low; GPIO9 is released only after `delay`.
    return {"classic",
            {dtr(false), rts(true), wait(Milliseconds(100)), dtr(true), rts(false), wait(delay),
             dtr(false)}};
}

ResetSequence tightReset(Milliseconds delay) {
    return {"tight",
            {both(false, false), both(true, true), both(false, true), wait(Milliseconds(100)),
             both(true, false), wait(delay), both(false, false)}};
}

ResetSequence usbJtagReset() {
    return {"usb-jtag",
            {rts(false), dtr(false), wait(Milliseconds(100)), dtr(true), rts(false),
             wait(Milliseconds(100)), rts(true), dtr(false), rts(true), wait(Milliseconds(100)),
             dtr(false), rts(false)}};
}

ResetSequence hardReset() {
    return {"hard", {rts(true), wait(Milliseconds(100)), rts(false)}};
}

std::vector<ResetSequence> connectSequences(Before before, bool usbJtag, bool posix) {
    switch (before) {
        case Before::noReset:
            return {ResetSequence{"none", {}}};
        case Before::usbReset:
            return {usbJtagReset()};
        case Before::defaultReset:
            break;
    }
    // The port kind is looked at only for defaultReset; an explicit usbReset or noReset wins over
    // it.
    if (usbJtag) return {usbJtagReset()};
    const Milliseconds shortDelay(50), longDelay(550);
    if (posix) {
        // On POSIX, attempts cycle through tight 50 ms, classic 50 ms, tight 550 ms, classic 550
        // ms.
        return {tightReset(shortDelay), classicReset(shortDelay), tightReset(longDelay),
                classicReset(longDelay)};
    }
    return {classicReset(shortDelay), classicReset(longDelay)};
}

void runReset(const ResetSequence& sequence, Link& link, Time& time) {
    // Starts false, so an RTS step that comes before any DTR step sets DTR to false.
    bool dtrNow = false;
    for (const auto& step : sequence.steps) {
        switch (step.kind) {
            case ResetStep::Kind::dtr:
                link.setDtr(step.dtr);
                dtrNow = step.dtr;
                break;
            case ResetStep::Kind::rts:
                link.setRts(step.rts);
                link.setDtr(dtrNow);
                break;
            case ResetStep::Kind::both:
                // A both step sets DTR too, so it updates dtrNow like a dtr step.
                link.setLines(step.dtr, step.rts);
                dtrNow = step.dtr;
                break;
            case ResetStep::Kind::wait:
                time.pause(step.wait);
                break;
        }
    }
}

}  // namespace flasher
