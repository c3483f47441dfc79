// One run of the terminal: the board's bytes to the screen as they come, the keyboard's bytes to
// the board, until Ctrl-]. A port that cannot be opened at first is told, and the session ends
// after a key; a port that goes away later is told on one line and opened again as soon as it
// is back, with no key needed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace terminal {

// Where the board's output is shown.
class Screen {
  public:
    virtual ~Screen() = default;
    // Bytes as the board sent them, never ending inside a UTF-8 character.
    virtual void show(std::string_view bytes) = 0;
};

// What the user types: taken without waiting.
struct Typed {
    std::string bytes;  // for the board
    bool quit = false;  // Ctrl-] (or the end of the user's side)
};

class Keyboard {
  public:
    virtual ~Keyboard() = default;
    virtual Typed take() = 0;
    // Waits for one key, so that a message stays readable; returns at once where no one types.
    virtual void waitForKey() = 0;
};

struct SessionHooks {
    // Opens the board's port; throws as platform::SerialPort::open does.
    std::function<platform::SerialPort()> open;
    // Between two attempts to open a port that has gone.
    std::function<void(std::chrono::milliseconds)> pause;
    // Longest wait for the board before the keyboard is looked at again.
    std::chrono::milliseconds keyboardPoll{15};
    std::chrono::milliseconds reopenInterval{200};
};

// Runs until Ctrl-]; returns the exit status (0, or 1 when the port could not be opened).
int runSession(const std::string& portName, Screen& screen, Keyboard& keyboard,
               const SessionHooks& hooks);

}  // namespace terminal
