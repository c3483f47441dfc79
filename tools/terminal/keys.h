// What a key press sends to the board: typed characters as UTF-8, and the special keys as the
// sequences PuTTY sends by default, so that the board's line editing and history work.
//
//   Enter        CR            Backspace   DEL (0x7F)        Tab     HT
//   Up/Down      ESC [ A / B   Right/Left  ESC [ C / D       Escape  ESC
//   Home/End     ESC [ 1~ / 4~ Insert      ESC [ 2~          Delete  ESC [ 3~
//   PgUp/PgDn    ESC [ 5~ / 6~ Ctrl-C      0x03 (to the board, like every control character)
//   Alt+key      ESC, then the key's bytes
//   Ctrl-]       nothing: it ends the terminal
//
// The key codes are the system's virtual-key codes; characters come as UTF-16 units, a pair of
// surrogates in two presses.
#pragma once

#include <string>

namespace terminal {

struct KeyPress {
    unsigned short virtualKey = 0;
    char16_t character = 0;  // 0 when the key gives none
    bool ctrl = false;
    bool alt = false;
};

class KeyTranslator {
  public:
    // The bytes for one press (empty for keys that send nothing, such as Shift alone).
    std::string translate(const KeyPress& key);
    // Whether Ctrl-] has been pressed.
    bool quit() const { return quit_; }

  private:
    char16_t highSurrogate_ = 0;
    bool quit_ = false;
};

// The byte that ends the terminal when typed (Ctrl-]).
inline constexpr char kQuitByte = 0x1D;

// UTF-8 of one code point.
std::string utf8(char32_t codePoint);

}  // namespace terminal
