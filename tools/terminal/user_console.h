// The user's side of the terminal on this system: the console's screen and keyboard.
//
// When standard input is a console (a terminal on POSIX), keys are read one by one and
// translated (Windows) or passed raw (POSIX), and Ctrl-] ends the session; the window's title
// names the port. When it is not (a pipe, a file), its bytes go to the board as they are and
// its end ends the session. Board output goes to standard output; on a Windows
// console as whole characters in UTF-8 with VT sequences processed.
#pragma once

#include <memory>
#include <string>

#include "tools/terminal/session.h"

namespace terminal {

class UserConsole {
  public:
    // Sets the console up (title, UTF-8, VT processing, raw keys); undone by the destructor.
    static std::unique_ptr<UserConsole> open(const std::string& title);
    virtual ~UserConsole() = default;

    virtual Screen& screen() = 0;
    virtual Keyboard& keyboard() = 0;
};

}  // namespace terminal
