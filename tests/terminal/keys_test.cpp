/*
 * Checks that KeyTranslator turns key presses into the bytes a serial terminal sends. It keeps
 * state between presses to join UTF-16 surrogate halves, and it reports quit() after Ctrl-].
 */
#include "tools/terminal/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using terminal::KeyPress;
using terminal::KeyTranslator;

// A press is a virtual-key code plus the UTF-16 unit it typed; a zero character means the key
// typed none.
KeyPress key(unsigned short virtualKey, char16_t character = 0, bool ctrl = false,
             bool alt = false) {
    return KeyPress{virtualKey, character, ctrl, alt};
}

TEST(KeyTranslator, SendsWhatPuttySendsByDefault) {
    struct Case {
        const char* name;
        KeyPress press;
        std::string bytes;
    };
    // Ctrl and Alt together with a printed character count as AltGr, so "@" goes out plain, while
    // Alt alone puts ESC before the character, as in Alt-x.
    const Case cases[] = {
        {"letter", key('A', u'a'), "a"},
        {"Chinese", key(0xE5, u'中'), "中"},
        {"Enter", key(0x0D, u'\r'), "\r"},
        {"Backspace", key(0x08, u'\b'), "\x7f"},
        {"Tab", key(0x09, u'\t'), "\t"},
        {"Ctrl-C", key('C', 0x03, true), "\x03"},
        {"Ctrl-D", key('D', 0x04, true), "\x04"},
        {"Up", key(0x26), "\x1b[A"},
        {"Down", key(0x28), "\x1b[B"},
        {"Right", key(0x27), "\x1b[C"},
        {"Left", key(0x25), "\x1b[D"},
        {"Home", key(0x24), "\x1b[1~"},
        {"End", key(0x23), "\x1b[4~"},
        {"Delete", key(0x2E), "\x1b[3~"},
        {"Alt-x", key('X', u'x', false, true), "\x1bx"},
        {"AltGr", key('Q', u'@', true, true), "@"},
        {"Shift alone", key(0x10), ""},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh translator, so no state from an earlier press carries over.
        KeyTranslator translator;
        EXPECT_EQ(translator.translate(c.press), c.bytes) << c.name;
        EXPECT_FALSE(translator.quit()) << c.name;
    }
}

TEST(KeyTranslator, JoinsSurrogatePairsAcrossPresses) {
    KeyTranslator translator;
    // The high half alone yields nothing; the translator holds it until the low half comes, then
    // sends the UTF-8 of the joined pair.
    EXPECT_EQ(translator.translate(key(0, 0xD83D)), "");
    EXPECT_EQ(translator.translate(key(0, 0xDE00)), "😀");
    EXPECT_EQ(translator.translate(key(0, 0xDE00)), "");  // a lone low half is dropped
}

TEST(KeyTranslator, CtrlBracketEndsAndSendsNothing) {
    // Ctrl-] is expected from the key with Ctrl whether or not it carries 0x1D, and from 0x1D
    // typed without the key.
    for (KeyPress press : {key(0xDD, 0x1D, true), key(0xDD, 0, true), key(0, 0x1D)}) {
        KeyTranslator translator;
        EXPECT_EQ(translator.translate(press), "");
        EXPECT_TRUE(translator.quit());
    }
}

}  // namespace
