// The Win32 window and tray icon, read back through the Win32 API: title, size, style, buttons,
// the menu in every state, clicks, close, the boxes, and the exit order with a stuck update check.
#include "shell/tray_window_win32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_text.h"
#include "shell/tray_app.h"
#include "tests/shell/scratch_folder.h"
#include "tests/shell/tray_scenarios.h"

namespace shell::testing {
namespace {

using ::testing::ElementsAre;
using Texts = std::vector<std::string>;

std::string textOfWindow(HWND window) {
    wchar_t buffer[512];
    // GetWindowTextW returns the count without the terminator, or 0 on failure, which gives an
    // empty string; longer titles are cut at 511 characters.
    const int n = GetWindowTextW(window, buffer, 512);
    return platform::narrow(std::wstring(buffer, static_cast<std::size_t>(n)));
}

Texts menuTexts(HMENU menu) {
    Texts texts;
    // Items are read by position; an item with no text, such as a separator, would come back as an
    // empty string.
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t buffer[128];
        const int n = GetMenuStringW(menu, static_cast<UINT>(i), buffer, 128, MF_BYPOSITION);
        texts.push_back(platform::narrow(std::wstring(buffer, static_cast<std::size_t>(n))));
    }
    return texts;
}

Texts buttonTexts(HWND window) {
    Texts texts;
    // Direct children only, in the order GetWindow walks them.
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t className[32];
        GetClassNameW(child, className, 32);
        // Case-insensitive, so only windows of the standard button class count; a class name cut
        // at 31 characters would not match.
        if (lstrcmpiW(className, L"Button") == 0) texts.push_back(textOfWindow(child));
    }
    return texts;
}

// Whether the notification area holds the window's icon.
bool trayIconPresent(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TrayWindow::kTrayIconId;
    // Modifying with no uFlags set changes nothing, but succeeds only when an icon with this
    // window and id is registered.
    return Shell_NotifyIconW(NIM_MODIFY, &data);
}

// A box as the user saw it, taken while it was up.
struct SeenBox {
    std::string title;
    std::string text;
    HWND owner = nullptr;
    std::string note;
};

// Dismisses every message box of this process that comes up while it lives, noting each one.
class BoxCloser {
  public:
    // `onBox` runs on the closer's thread while a box is up; its result goes to SeenBox::note.
    explicit BoxCloser(std::function<std::string(HWND box)> onBox = {})
        : onBox_(std::move(onBox)), thread_([this] { run(); }) {}
    // The loop checks stop_ every 10 ms, so the join waits at most about that long plus one box.
    ~BoxCloser() {
        stop_ = true;
        thread_.join();
    }

    // Returns a copy under the lock, because run() appends from the closer's thread.
    std::vector<SeenBox> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    void run() {
        while (!stop_) {
            HWND box = findBox();
            // last_ keeps one box from being noted twice while the posted IDOK is still pending.
            if (box && box != last_) {
                last_ = box;
                // Zeroed, so a failed read leaves an empty text.
                wchar_t text[512] = {};
                GetDlgItemTextW(box, 0xFFFF, text, 512);
                // onBox_ runs before the box is dismissed, so it sees the screen as it was while
                // the box was up.
                SeenBox seen{textOfWindow(box), platform::narrow(text), GetWindow(box, GW_OWNER),
                             onBox_ ? onBox_(box) : std::string()};
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen_.push_back(seen);
                }
                // Posted, not sent, so this thread never blocks on the box's message loop, which
                // runs on the test thread.
                PostMessageW(box, WM_COMMAND, IDOK, 0);
            }
            Sleep(10);
        }
    }

    static HWND findBox() {
        HWND found = nullptr;
        EnumWindows(
            [](HWND window, LPARAM result) -> BOOL {
                DWORD process = 0;
                GetWindowThreadProcessId(window, &process);
                wchar_t className[16];
                GetClassNameW(window, className, 16);
                // "#32770" is the dialog class message boxes use; windows of other processes and
                // hidden dialogs are skipped.
                if (process != GetCurrentProcessId() || lstrcmpW(className, L"#32770") != 0 ||
                    !IsWindowVisible(window))
                    return TRUE;
                *reinterpret_cast<HWND*>(result) = window;
                // FALSE stops the enumeration at the first match; EnumWindows's own result is not
                // needed.
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&found));
        return found;
    }

    std::function<std::string(HWND)> onBox_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<SeenBox> seen_;
    HWND last_ = nullptr;
    // Declared last, so the thread starts only after onBox_, stop_, mutex_, seen_ and last_ are
    // initialized, and it is joined before any of them is destroyed.
    std::thread thread_;
};

class TrayWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories("images");
        // Runs after the fixture's members, so the relative paths land in the scratch folder; the
        // folders are made first because copy_file does not create them.
        std::filesystem::copy_file(QORVEX_DIST_DIR "/images/appicon.ico", kIconFile);
    }

    // A window whose exit is recorded instead of ending the process.
    std::unique_ptr<TrayWindow> makeWindow(const std::string& system = "Windows",
                                           TrayHooks hooks = {}) {
        // A caller's endProcess is kept; otherwise exit only appends its status to `ended`.
        if (!hooks.endProcess) hooks.endProcess = [this](int status) { ended.push_back(status); };
        return std::make_unique<TrayWindow>(system, "1.1.0", std::move(hooks));
    }

    static void trayMessage(const TrayWindow& window, UINT mouseMessage) {
        // Sent the way the shell reports tray events: the icon id as wParam, the mouse message as
        // lParam; SendMessageW returns only after the window handled it.
        SendMessageW(window.window(), TrayWindow::kTrayMessage, TrayWindow::kTrayIconId,
                     mouseMessage);
    }
    static void command(const TrayWindow& window, UINT id) {
        SendMessageW(window.window(), WM_COMMAND, id, 0);
    }

    // Built before SetUp runs, which is what puts the icon copy inside it.
    ScratchFolder folder;
    std::vector<int> ended;
};

TEST_F(TrayWindowTest, IsAFixedTopmostWindowWithItsTitleSizeAndButtons) {
    for (const auto& [system, buttons] :
         {std::pair<std::string, Texts>{"Windows", {"ESP32C3", "安装驱动"}},
          std::pair<std::string, Texts>{"Linux", {"ESP32C3"}}}) {
        SCOPED_TRACE(system);
        auto tray = makeWindow(system);
        const HWND window = tray->window();

        EXPECT_EQ(textOfWindow(window), "Qorvex 1.1.0");
        // A new window starts hidden.
        EXPECT_FALSE(IsWindowVisible(window));
        const auto style = GetWindowLongPtrW(window, GWL_STYLE);
        const auto exStyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
        EXPECT_TRUE(exStyle & WS_EX_TOPMOST);
        EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
                  WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
        EXPECT_FALSE(style & (WS_THICKFRAME | WS_MAXIMIZEBOX)) << "resizable";
        EXPECT_EQ(buttonTexts(window), buttons);

        tray->behaviour().showWindow();
        RECT client;
        GetClientRect(window, &client);
        const int dpi = static_cast<int>(GetDpiForWindow(window));
        // The client size is scaled back to 96 dpi: at 144 dpi a 450 by 150 client gives
        // MulDiv(450, 96, 144) = 300 and 100.
        EXPECT_EQ(MulDiv(client.right, 96, dpi), 300);
        EXPECT_EQ(MulDiv(client.bottom, 96, dpi), 100);
        EXPECT_TRUE(IsWindowVisible(window));
        // The tray icon is expected once the window is shown.
        EXPECT_TRUE(trayIconPresent(window));
    }
}

// Each step, then the menu the user sees; the window's state always matches it.
TEST_F(TrayWindowTest, MenuFollowsTheWindowThroughClicksCommandsAndCloses) {
    auto tray = makeWindow();
    const HWND window = tray->window();
    const Texts shown{"隐藏", "安装驱动", "关于", "退出"};
    const Texts hidden{"显示", "安装驱动", "关于", "退出"};
    struct Step {
        const char* name;
        std::function<void()> act;
        // A reference to `shown` or `hidden`, both of which outlive `steps`.
        const Texts& menu;
    };
    const std::vector<Step> steps = {
        {"showWindow", [&] { tray->behaviour().showWindow(); }, shown},
        {"tray click", [&] { trayMessage(*tray, WM_LBUTTONUP); }, hidden},
        {"tray click", [&] { trayMessage(*tray, WM_LBUTTONUP); }, shown},
        {"double click",
         [&] {
             // The full message sequence of a double click is expected to leave the window hidden
             // from the shown state before it, the same result as one single click.
             for (UINT m : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP})
                 trayMessage(*tray, m);
         },
         hidden},
        {"middle click", [&] { trayMessage(*tray, WM_MBUTTONUP); }, hidden},
        {"menu 显示", [&] { command(*tray, TrayWindow::commandOf(MenuEntry::Show)); }, shown},
        {"menu 隐藏", [&] { command(*tray, TrayWindow::commandOf(MenuEntry::Hide)); }, hidden},
        {"menu 显示", [&] { command(*tray, TrayWindow::commandOf(MenuEntry::Show)); }, shown},
        {"close", [&] { SendMessageW(window, WM_CLOSE, 0, 0); }, hidden},
        {"minimized, tray click",
         [&] {
             tray->behaviour().showWindow();
             ShowWindow(window, SW_MINIMIZE);
             trayMessage(*tray, WM_LBUTTONUP);
         },
         hidden},
        {"tray click", [&] { trayMessage(*tray, WM_LBUTTONUP); }, shown},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(menuTexts(tray->trayMenu()), step.menu) << "after " << step.name;
        // The window is invisible exactly when the menu offers "显示".
        EXPECT_EQ(!IsWindowVisible(window), step.menu == hidden) << "after " << step.name;
    }
    EXPECT_TRUE(IsWindow(window)) << "a close destroyed the window";
    EXPECT_FALSE(IsIconic(window)) << "shown from the tray but still minimized";
    // None of these steps may reach the exit path.
    EXPECT_TRUE(ended.empty());
}

// Without its icon the tray icon still comes up, and the window has no small icon.
TEST_F(TrayWindowTest, WithoutTheIconTheTrayIconComesUpEmpty) {
    std::filesystem::remove(kIconFile);
    // Dismisses the missing-icon error box, which would otherwise block the window's construction.
    BoxCloser closer;
    auto tray = makeWindow();
    EXPECT_TRUE(trayIconPresent(tray->window()));
    // WM_GETICON returns 0 when the window has no small icon.
    EXPECT_EQ(SendMessageW(tray->window(), WM_GETICON, ICON_SMALL, 0), 0);
}

// The shared tray scenarios, on the Win32 window.
class Win32Driver : public scenarios::TrayDriver {
  public:
    // A factory, so the fixture's makeWindow and its recording endProcess hook are used.
    explicit Win32Driver(std::function<std::unique_ptr<TrayWindow>()> makeWindow)
        : makeWindow_(std::move(makeWindow)) {}

    void start(bool withIcon) override {
        if (!withIcon) std::filesystem::remove(kIconFile);
        // Notes what was on screen while a box was up: the window ("w") and the tray icon ("t").
        closer_ = std::make_unique<BoxCloser>([](HWND box) {
            const HWND owner = GetWindow(box, GW_OWNER);
            // With no owner, both checks fail and the note is "--".
            return std::string(IsWindowVisible(owner) ? "w" : "-") +
                   (trayIconPresent(owner) ? "t" : "-");
        });
        tray_ = makeWindow_();
    }
    void act(scenarios::Action action) override {
        using scenarios::Action;
        switch (action) {
            case Action::ShowWindow:
                return tray_->behaviour().showWindow();
            case Action::HideWindow:
                return tray_->behaviour().hideWindow();
            case Action::TrayClick:
                SendMessageW(tray_->window(), TrayWindow::kTrayMessage, TrayWindow::kTrayIconId,
                             WM_LBUTTONUP);
                return;
            case Action::MenuShow:
                return command(MenuEntry::Show);
            case Action::MenuHide:
                return command(MenuEntry::Hide);
            case Action::MenuAbout:
                return command(MenuEntry::About);
            case Action::Close:
                SendMessageW(tray_->window(), WM_CLOSE, 0, 0);
                return;
        }
    }
    void pressProductButton() override {
        // Never reached: openedUrls returns nullopt and the scenario skips before pressing.
        ADD_FAILURE() << "the Win32 window's product page cannot be seen from a test";
    }
    bool windowHidden() override { return !IsWindowVisible(tray_->window()); }
    std::vector<std::string> visibleMenu() override { return menuTexts(tray_->trayMenu()); }
    std::vector<scenarios::Box> boxes() override {
        std::vector<scenarios::Box> boxes;
        const std::vector<SeenBox> seen = closer_->seen();
        // The closer keeps every box it saw; taken_ counts those already returned, so each call
        // yields only newer ones.
        for (; taken_ < seen.size(); ++taken_) {
            const SeenBox& box = seen[taken_];
            // The note is always two characters, since start() always gives the closer an onBox.
            boxes.push_back({box.title, box.text, box.owner == tray_->window(), box.note[0] == 'w',
                             box.note[1] == 't'});
        }
        return boxes;
    }
    // ShellExecuteW hands the address to the system: nothing a test can read back.
    std::optional<std::vector<std::string>> openedUrls() override { return std::nullopt; }

  private:
    void command(MenuEntry entry) {
        SendMessageW(tray_->window(), WM_COMMAND, TrayWindow::commandOf(entry), 0);
    }

    std::function<std::unique_ptr<TrayWindow>()> makeWindow_;
    std::unique_ptr<BoxCloser> closer_;
    std::unique_ptr<TrayWindow> tray_;
    std::size_t taken_ = 0;
};

class Win32TrayScenario : public TrayWindowTest,
                          public ::testing::WithParamInterface<scenarios::Scenario> {};

TEST_P(Win32TrayScenario, Passes) {
    // Each scenario gets a fresh fixture, so the icon copy and scratch folder are new; the window
    // itself is built in start().
    Win32Driver driver([this] { return makeWindow(); });
    GetParam().run(driver);
}

INSTANTIATE_TEST_SUITE_P(Win32, Win32TrayScenario, ::testing::ValuesIn(scenarios::trayScenarios()),
                         scenarios::scenarioName);

TEST_F(TrayWindowTest, MissingDriverInstallerIsReportedWithoutAConsoleLine) {
    auto tray = makeWindow();
    for (UINT id : {TrayWindow::commandOf(Button::InstallDriver),
                    TrayWindow::commandOf(MenuEntry::InstallDriver)}) {
        // Made before the command, because SendMessageW does not return until the box is
        // dismissed.
        BoxCloser closer;
        CapturedStdout out;
        // The scratch folder has no driver installer, so both the button and the menu entry must
        // show the same error box.
        command(*tray, id);
        EXPECT_EQ(out.text(), "");
        const auto seen = closer.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "错误");
        EXPECT_EQ(seen[0].text, "驱动文件未找到，请重新安装软件。");
    }
}

TEST_F(TrayWindowTest, DriverInstallerRunsWithItsSwitchesAndIsWaitedFor) {
    std::filesystem::create_directories("drivers");
    // Copied into the install layout so the driver command finds it.
    std::filesystem::copy_file(QORVEX_INSTALLER_STANDIN, kInstallerFile);
    auto tray = makeWindow();
    tray->behaviour().showWindow();
    BoxCloser closer;
    std::string console;
    {
        CapturedStdout out;
        command(*tray, TrayWindow::commandOf(Button::InstallDriver));
        console = out.text();
    }

    EXPECT_EQ(console, "安装驱动\n");
    EXPECT_TRUE(closer.seen().empty());
    std::ifstream run("installer-run.txt");
    // The file must already exist when the command returns, which shows the command waited for the
    // installer.
    ASSERT_TRUE(run) << "the installer was not waited for";
    Texts lines;
    for (std::string line; std::getline(run, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines, ::testing::ElementsAre("/SILENT", "/VERYSILENT", "/SUPPRESSMSGBOXES",
                                              "/NORESTART", ::testing::_));
    // Compared as paths, since the folder the installer reports may be spelled differently from
    // path().
    EXPECT_TRUE(std::filesystem::equivalent(lines[4], folder.path())) << lines[4];
}

// With the update check stuck, "退出" leaves nothing on screen while it waits, and the process
// ends with 0 only once the check is done.
TEST_F(TrayWindowTest, ExitTakesEverythingDownBeforeWaitingForAStuckUpdateCheck) {
    std::promise<void> release;
    // Shared so the update thread can hold its own copy and wait on it.
    std::shared_future<void> released = release.get_future().share();
    std::thread updateCheck, watcher;
    std::vector<std::string> steps;
    std::unique_ptr<TrayWindow> tray;

    TrayHooks hooks;
    // Called on the test thread from inside exit; it blocks on the update thread until the watcher
    // releases it.
    hooks.beforeExit = [&] {
        // Looks at the screen from outside while this thread waits, then lets the check end.
        watcher = std::thread([&, window = tray->window()] {
            const bool gone = !IsWindowVisible(window) && !trayIconPresent(window);
            steps.push_back(gone ? "gone while waiting" : "still on screen while waiting");
            release.set_value();
        });
        updateCheck.join();
        watcher.join();
        // The watcher's push happens before watcher.join(), and this one after it, so the two
        // threads never touch `steps` at once.
        steps.push_back("update check done");
    };
    hooks.endProcess = [&](int status) { steps.push_back("end " + std::to_string(status)); };
    tray = makeWindow("Windows", hooks);
    tray->behaviour().showWindow();
    // Started after the window exists and blocks until `release` is set.
    updateCheck = std::thread([released] { released.wait(); });
    CapturedStdout out;

    // Sent, so exit and both hooks run on this thread before the call returns.
    command(*tray, TrayWindow::commandOf(MenuEntry::Exit));

    // Exit never waited: the check is let go here instead.
    if (updateCheck.joinable()) {
        release.set_value();
        updateCheck.join();
    }
    EXPECT_EQ(out.text(), "exit\n");
    EXPECT_THAT(steps, ElementsAre("gone while waiting", "update check done", "end 0"));
    MSG quit;
    // Exit is expected to have posted WM_QUIT to this thread with 0 as its code.
    EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(quit.wParam, 0u);
}

// runTrayApp: the window is up before the caller's start hook runs; "退出" waits in the caller's
// exit hook and ends the process with 0, never returning.
TEST_F(TrayWindowTest, RunTrayAppShowsTheWindowThenExitEndsTheProcessWithZero) {
    // The threadsafe style runs the statement in a freshly started copy of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        TrayAppOptions options;
        options.system = "Windows";
        options.version = "1.1.0";
        options.windowShown = [] {
            HWND window = FindWindowW(nullptr, L"Qorvex 1.1.0");
            std::fputs(window && IsWindowVisible(window) ? "shown;" : "not shown;", stderr);
            // Posted rather than sent, so the exit command is handled by the message loop after
            // this hook returns.
            PostMessageW(window, WM_COMMAND, TrayWindow::commandOf(MenuEntry::Exit), 0);
        };
        options.beforeExit = [] {
            HWND window = FindWindowW(nullptr, L"Qorvex 1.1.0");
            // Prints "waited while shown;" if the window was still visible when the exit hook ran.
            std::fputs(IsWindowVisible(window) ? "waited while shown;" : "waited;", stderr);
        };
        runTrayApp(0, nullptr, options);
        std::fputs("returned;", stderr);
        // Reached only if runTrayApp returns; code 3 then fails the exit-code match.
        std::exit(3);
    };
    // stderr must be exactly "shown;waited;" and the code 0: the window was up at start, gone
    // while waiting, and runTrayApp never returned.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^shown;waited;$");
}

}  // namespace
}  // namespace shell::testing
