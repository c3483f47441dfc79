#include <windows.h>

#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/win32_text.h"
#include "tools/terminal/keys.h"
#include "tools/terminal/user_console.h"

namespace terminal {
namespace {

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

class ConsoleScreen : public Screen {
  public:
    explicit ConsoleScreen(HANDLE out) : out_(out), console_(isConsole(out)) {}

    void show(std::string_view bytes) override {
        if (!console_) {
            // A pipe or a file: the bytes as they came.
            while (!bytes.empty()) {
                DWORD n = 0;
                if (!WriteFile(out_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
                    return;  // nobody reads the output any more; the board still gets the keys
                bytes.remove_prefix(n);
            }
            return;
        }
        // Whole characters, as UTF-16, so that no code page of the console stands between;
        // bytes that are no UTF-8 show as the replacement character.
        int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()),
                                         nullptr, 0);
        std::wstring text(static_cast<std::size_t>(length), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                            length);
        const wchar_t* at = text.data();
        DWORD left = static_cast<DWORD>(text.size());
        while (left > 0) {
            DWORD n = 0;
            if (!WriteConsoleW(out_, at, left, &n, nullptr) || n == 0) return;
            at += n;
            left -= n;
        }
    }

  private:
    HANDLE out_;
    bool console_;
};

// Keys from the console's input events.
class ConsoleKeyboard : public Keyboard {
  public:
    explicit ConsoleKeyboard(HANDLE in) : in_(in) {}

    Typed take() override {
        Typed typed;
        DWORD pending = 0;
        while (GetNumberOfConsoleInputEvents(in_, &pending) && pending > 0) {
            INPUT_RECORD records[64];
            DWORD n = 0;
            if (!ReadConsoleInputW(in_, records, 64, &n)) break;
            for (DWORD i = 0; i < n; ++i) add(records[i], typed);
        }
        typed.quit = translator_.quit();
        return typed;
    }

    void waitForKey() override {
        for (;;) {
            INPUT_RECORD record;
            DWORD n = 0;
            if (!ReadConsoleInputW(in_, &record, 1, &n)) return;
            if (n == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
        }
    }

  private:
    void add(const INPUT_RECORD& record, Typed& typed) {
        if (record.EventType != KEY_EVENT) return;
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        if (!key.bKeyDown || translator_.quit()) return;
        KeyPress press;
        press.virtualKey = key.wVirtualKeyCode;
        press.character = static_cast<char16_t>(key.uChar.UnicodeChar);
        press.ctrl = key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
        press.alt = key.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
        for (WORD r = 0; r < std::max<WORD>(key.wRepeatCount, 1); ++r) {
            typed.bytes += translator_.translate(press);
        }
    }

    HANDLE in_;
    KeyTranslator translator_;
};

// Standard input that is no console (a pipe, a file): its bytes as they are. A thread reads it,
// since a pipe offers no read that returns at once on every system this runs on.
class StreamKeyboard : public Keyboard {
  public:
    explicit StreamKeyboard(HANDLE in) {
        std::thread([this, in] {
            char buffer[4096];
            DWORD n = 0;
            while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
                std::lock_guard lock(mutex_);
                pending_.append(buffer, n);
            }
        }).detach();  // blocked in ReadFile until the input ends; the process's end ends it
    }

    Typed take() override {
        std::lock_guard lock(mutex_);
        Typed typed;
        typed.bytes.swap(pending_);
        return typed;
    }
    void waitForKey() override {}

  private:
    std::mutex mutex_;
    std::string pending_;
};

class Win32Console : public UserConsole {
  public:
    explicit Win32Console(const std::string& title)
        : in_(GetStdHandle(STD_INPUT_HANDLE)),
          out_(GetStdHandle(STD_OUTPUT_HANDLE)),
          screen_(out_) {
        SetConsoleTitleW(platform::widen(title).c_str());
        SetConsoleOutputCP(CP_UTF8);
        SetConsoleCP(CP_UTF8);
        if (isConsole(out_) && GetConsoleMode(out_, &outMode_)) {
            // The board's line editing moves the cursor with VT sequences. Consoles that do
            // not know the flag (older Windows, some Wine versions) refuse the whole mode: then
            // the plain mode is kept.
            if (!SetConsoleMode(out_, outMode_ | ENABLE_PROCESSED_OUTPUT |
                                          ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                                          DISABLE_NEWLINE_AUTO_RETURN)) {
                SetConsoleMode(out_, outMode_ | ENABLE_PROCESSED_OUTPUT);
            }
            restoreOut_ = true;
        }
        if (isConsole(in_) && GetConsoleMode(in_, &inMode_)) {
            // Keys one by one, Ctrl-C among them (no processed input); the mouse still selects.
            SetConsoleMode(in_, ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE);
            restoreIn_ = true;
            keyboard_ = std::make_unique<ConsoleKeyboard>(in_);
        } else {
            keyboard_ = std::make_unique<StreamKeyboard>(in_);
        }
    }
    ~Win32Console() override {
        if (restoreOut_) SetConsoleMode(out_, outMode_);
        if (restoreIn_) SetConsoleMode(in_, inMode_);
    }

    Screen& screen() override { return screen_; }
    Keyboard& keyboard() override { return *keyboard_; }

  private:
    HANDLE in_;
    HANDLE out_;
    DWORD inMode_ = 0;
    DWORD outMode_ = 0;
    bool restoreIn_ = false;
    bool restoreOut_ = false;
    ConsoleScreen screen_;
    std::unique_ptr<Keyboard> keyboard_;
};

}  // namespace

std::unique_ptr<UserConsole> UserConsole::open(const std::string& title) {
    return std::make_unique<Win32Console>(title);
}

}  // namespace terminal
