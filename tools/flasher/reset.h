// The DTR/RTS sequences that put an ESP32-C3 into its download mode or restart it, as data,
// and the order in which connecting tries them.
//
// RTS drives EN (reset) and DTR drives GPIO9 (boot); a line set "true" pulls its pin low.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/flasher/link.h"

namespace flasher {

struct ResetStep {
    enum class Kind { dtr, rts, both, wait } kind;
    bool dtr = false;
    bool rts = false;
    Milliseconds wait{0};
};

struct ResetSequence {
    std::string name;
    std::vector<ResetStep> steps;
};

// For USB-UART bridges: one line at a time; `delay` is how long GPIO9 stays low after EN.
ResetSequence classicReset(Milliseconds delay);
// For POSIX systems: both lines in one step, so EN and GPIO9 never glitch between two calls.
ResetSequence tightReset(Milliseconds delay);
// For the chip's built-in USB-Serial/JTAG.
ResetSequence usbJtagReset();
// A restart into the written firmware.
ResetSequence hardReset();

enum class Before { defaultReset, usbReset, noReset };

// The sequences tried on successive connection attempts, cycled: the built-in USB has one; a
// bridge has a short and a long delay each, tight ones first where the system offers them.
// An empty sequence (no_reset) only syncs.
std::vector<ResetSequence> connectSequences(Before before, bool usbJtag, bool posix);

// Plays `sequence` on the link's lines. Every RTS change re-sends the current DTR, which
// Windows' usbser.sys otherwise drops.
void runReset(const ResetSequence& sequence, Link& link, Time& time);

}  // namespace flasher
