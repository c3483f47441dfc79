/*
 * Turns one key press into the bytes sent to the board. Special keys are looked up by virtual-key
 * code and map to fixed escape sequences; other keys send their UTF-16 character as UTF-8, and Alt
 * without Ctrl puts ESC in front. KeyTranslator keeps two pieces of state across calls: a high
 * surrogate waiting for its low half, and the quit flag that Ctrl-] sets and quit() reports.
 * Presses must therefore be fed in the order they were typed.
 */
#include "tools/terminal/keys.h"

namespace terminal {
namespace {

// Virtual-key codes (the values of the system's VK_ names).
enum : unsigned short {
    kBack = 0x08,
    kTab = 0x09,
    kReturn = 0x0D,
    kEscape = 0x1B,
    kPrior = 0x21,
    kNext = 0x22,
    kEnd = 0x23,
    kHome = 0x24,
    kLeft = 0x25,
    kUp = 0x26,
    kRight = 0x27,
    kDown = 0x28,
    kInsert = 0x2D,
    kDelete = 0x2E,
    kOem6 = 0xDD,  // "]" on US keyboards
};

// The special keys, whatever character the system gives with them.
const char* sequenceFor(unsigned short key) {
    // Translate checks the key code before the character, so a special key sends its sequence
    // whatever character comes with it; every other code gives nullptr.
    switch (key) {
        case kBack:
            return "\x7f";
        case kTab:
            return "\t";
        case kReturn:
            return "\r";
        case kEscape:
            return "\x1b";
        case kUp:
            return "\x1b[A";
        case kDown:
            return "\x1b[B";
        case kRight:
            return "\x1b[C";
        case kLeft:
            return "\x1b[D";
        case kHome:
            return "\x1b[1~";
        case kInsert:
            return "\x1b[2~";
        case kDelete:
            return "\x1b[3~";
        case kEnd:
            return "\x1b[4~";
        case kPrior:
            return "\x1b[5~";
        case kNext:
            return "\x1b[6~";
    }
    return nullptr;
}

}  // namespace

// The code point's range picks the length; for example, U+00E9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string KeyTranslator::translate(const KeyPress& key) {
    // Ctrl-] can arrive as Ctrl with the key code or as the character 0x1D; either one ends the
    // terminal, and nothing is sent for it.
    if ((key.ctrl && key.virtualKey == kOem6) || key.character == kQuitByte) {
        quit_ = true;
        return {};
    }
    std::string bytes;
    if (const char* sequence = sequenceFor(key.virtualKey)) {
        bytes = sequence;
    } else if (key.character >= 0xD800 && key.character <= 0xDBFF) {
        highSurrogate_ = key.character;  // the rest comes with the next press
        return {};
    } else if (key.character >= 0xDC00 && key.character <= 0xDFFF) {
        // A low surrogate with no pending high one is dropped.
        if (!highSurrogate_) return {};
        // For example, U+1F600 comes as 0xD83D and then 0xDE00: 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        char32_t c = 0x10000 + ((static_cast<char32_t>(highSurrogate_) - 0xD800) << 10) +
                     (static_cast<char32_t>(key.character) - 0xDC00);
        highSurrogate_ = 0;
        bytes = utf8(c);
    } else if (key.character != 0) {
        bytes = utf8(key.character);
    } else {
        // A key with neither a sequence nor a character, such as Shift alone, sends nothing.
        return {};
    }
    // Alt as a meta key; Ctrl with Alt is AltGr, which types characters of its own.
    if (key.alt && !key.ctrl) bytes.insert(0, 1, '\x1b');
    return bytes;
}

}  // namespace terminal
