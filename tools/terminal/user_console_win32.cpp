#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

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

// A stream and what its reader has read of it and not yet handed out.
struct Inbox {
    explicit Inbox(HANDLE stream) : in(stream) {}
    const HANDLE in;
    std::mutex mutex;
    std::string pending;
    bool closed = false;
    bool ended = false;  // the stream has ended or failed: no one types any more
};

// Reads the stream into its inbox until the stream ends, fails or the inbox is closed.
DWORD WINAPI readStream(void* start) {
    // The reader owns its share of the inbox: it may outlive the keyboard that made it.
    std::unique_ptr<std::shared_ptr<Inbox>> owned(static_cast<std::shared_ptr<Inbox>*>(start));
    Inbox& inbox = **owned;
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard lock(inbox.mutex);
            if (inbox.closed) return 0;
        }
        DWORD n = 0;
        if (!ReadFile(inbox.in, buffer, sizeof buffer, &n, nullptr) || n == 0) {
            // The writer closed its end (a broken pipe, or a read of nothing at a file's end).
            std::lock_guard lock(inbox.mutex);
            inbox.ended = true;
            return 0;
        }
        std::lock_guard lock(inbox.mutex);
        if (inbox.closed) return 0;
        inbox.pending.append(buffer, n);
    }
}

// Standard input that is no console (a pipe, a file): its bytes as they are. A thread reads it,
// since a pipe offers no read that returns at once on every system this runs on.
class StreamKeyboard : public Keyboard {
  public:
    explicit StreamKeyboard(HANDLE in) : inbox_(std::make_shared<Inbox>(in)) {
        auto* share = new std::shared_ptr<Inbox>(inbox_);
        reader_ = CreateThread(nullptr, 0, readStream, share, 0, nullptr);
        if (!reader_) {
            delete share;
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "cannot start the reader of standard input");
        }
    }
    ~StreamKeyboard() override {
        {
            std::lock_guard lock(inbox_->mutex);
            inbox_->closed = true;
        }
        // A read waiting on a Windows pipe is woken and the reader joined. One the system cannot
        // wake (under Wine, a read of a Unix pipe) keeps the reader, which holds its inbox,
        // until the next input or the process's end.
        if (CancelSynchronousIo(reader_)) WaitForSingleObject(reader_, kJoinLimitMs);
        CloseHandle(reader_);
    }
    StreamKeyboard(const StreamKeyboard&) = delete;
    StreamKeyboard& operator=(const StreamKeyboard&) = delete;

    Typed take() override {
        std::lock_guard lock(inbox_->mutex);
        Typed typed;
        typed.bytes.swap(inbox_->pending);
        // The end of the input ends the session, as closing a console window does; what came
        // before it is passed on first.
        typed.quit = inbox_->ended;
        return typed;
    }
    void waitForKey() override {}

  private:
    // A cancelled read returns at once; the bound only keeps a fault from hanging the end.
    static constexpr DWORD kJoinLimitMs = 1000;
    std::shared_ptr<Inbox> inbox_;
    HANDLE reader_;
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
