// The Windows console's keyboard when standard input is a pipe.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/eventually.h"
#include "tools/terminal/user_console.h"

namespace {

using namespace std::chrono_literals;

// A pipe stands in for standard input while it lives.
class PipedStandardInput {
  public:
    PipedStandardInput() : previous_(GetStdHandle(STD_INPUT_HANDLE)) {
        if (!CreatePipe(&read_, &write_, nullptr, 0)) throw std::runtime_error("no pipe");
        SetStdHandle(STD_INPUT_HANDLE, read_);
    }
    ~PipedStandardInput() {
        SetStdHandle(STD_INPUT_HANDLE, previous_);
        end();
        CloseHandle(read_);
    }
    // The writer lets go of its end: the input ends.
    void end() {
        if (write_) CloseHandle(write_);
        write_ = nullptr;
    }
    void type(std::string_view bytes) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
        ASSERT_EQ(n, bytes.size());
    }
    // Bytes in the pipe that no one has read.
    DWORD unread() const {
        DWORD available = 0;
        PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr);
        return available;
    }

  private:
    HANDLE previous_;
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

// The keyboard's reader ends with its console: input that arrives as the terminal ends touches
// nothing of it and stays for whoever reads next.
TEST(UserConsoleWin32, PipedInputIsReadUntilTheConsoleEnds) {
    PipedStandardInput input;
    {
        auto console = terminal::UserConsole::open("COM7 115200");
        input.type("6*7\r");
        std::string typed;
        EXPECT_TRUE(support::eventually([&] {
            typed += console->keyboard().take().bytes;
            return typed == "6*7\r";
        })) << typed;
    }
    input.type("late");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(input.unread(), 4u);
    // The next console reads it.
    auto next = terminal::UserConsole::open("COM7 115200");
    std::string typed;
    EXPECT_TRUE(support::eventually([&] {
        typed += next->keyboard().take().bytes;
        return typed == "late";
    })) << typed;
}

// The end of piped input ends the session, as closing the console window does; what was typed
// before it still reaches the board.
TEST(UserConsoleWin32, TheEndOfPipedInputEndsTheSession) {
    PipedStandardInput input;
    auto console = terminal::UserConsole::open("COM7 115200");
    input.type("print(1)\r");
    input.end();
    std::string typed;
    EXPECT_TRUE(support::eventually([&] {
        const terminal::Typed taken = console->keyboard().take();
        typed += taken.bytes;
        return taken.quit;
    })) << typed;
    EXPECT_EQ(typed, "print(1)\r");
}

}  // namespace
