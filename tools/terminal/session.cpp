/*
 * Runs a terminal session over a serial port. Output sits between the session and the Screen: it
 * joins the board's bytes into whole UTF-8 characters and starts each session message on a line of
 * its own. The loop waits up to keyboardPoll for board bytes and reads up to one chunk, then takes
 * the typed bytes and writes them. Any other system_error drops the port, and the loop then tries
 * to reopen it every reopenInterval.
 */
#include "tools/terminal/session.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "tools/terminal/utf8_joiner.h"

namespace terminal {
namespace {

// The read buffer's size and the most bytes that one read asks for.
constexpr std::size_t kChunk = 4096;

// The screen as the session writes to it: the board's bytes joined into whole characters, and
// its own lines, each started on a line of its own.
class Output {
  public:
    explicit Output(Screen& screen) : screen_(screen) {}

    void board(std::string_view bytes) { put(joiner_.feed(bytes)); }
    void line(const std::string& text) {
        // Flushes any partly received character first, so that its bytes are not left waiting
        // behind the message.
        put(joiner_.flush());
        put((atLineStart_ ? "" : "\r\n") + text + "\r\n");
    }

  private:
    void put(const std::string& bytes) {
        if (bytes.empty()) return;
        screen_.show(bytes);
        atLineStart_ = bytes.back() == '\n';
    }

    Screen& screen_;
    Utf8Joiner joiner_;
    bool atLineStart_ = true;
};

bool isTimeout(const std::system_error& e) {
    return e.code() == std::errc::timed_out;
}

}  // namespace

int runSession(const std::string& portName, Screen& screen, Keyboard& keyboard,
               const SessionHooks& hooks) {
    Output out(screen);
    std::optional<platform::SerialPort> port;
    try {
        // If the first open fails, the error is shown and the session ends with status 1 once a
        // key is pressed.
        port.emplace(hooks.open());
    } catch (const std::exception& e) {
        out.line("Cannot open " + portName + ": " + e.what());
        out.line("Press a key to close this window.");
        keyboard.waitForKey();
        return 1;
    }

    char buffer[kChunk];
    for (;;) {
        if (!port) {
            // Gone: try again now and then; keys typed meanwhile have nowhere to go.
            if (keyboard.take().quit) return 0;
            try {
                port.emplace(hooks.open());
                out.line("[" + portName + " is back]");
            } catch (const std::exception&) {
                hooks.pause(hooks.reopenInterval);
            }
            continue;
        }
        try {
            if (port->waitReadable(hooks.keyboardPoll)) {
                // Asks for at least one byte, since waitReadable has reported data, and never for
                // more than the buffer holds.
                std::size_t waiting = std::clamp<std::size_t>(port->bytesWaiting(), 1, kChunk);
                out.board(std::string_view(buffer, port->read(buffer, waiting)));
            }
            Typed typed = keyboard.take();
            if (!typed.bytes.empty()) {
                try {
                    port->write(typed.bytes);
                } catch (const std::system_error& e) {
                    // A write timeout only reports the message and the session goes on; any other
                    // error reaches the outer handler, which drops the port.
                    if (!isTimeout(e)) throw;
                    out.line("[the board takes no input]");
                }
            }
            if (typed.quit) return 0;
        } catch (const std::system_error&) {
            port.reset();
            out.line("[" + portName + " is gone; waiting for it to come back]");
        }
    }
}

}  // namespace terminal
