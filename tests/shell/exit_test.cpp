// Exit: the console line, the application's quit, the window and tray icon gone, the caller's
// last word, then the process ends.
#include <QEventLoop>

#include "tests/shell/window_fixture.h"

namespace shell::testing {
namespace {

TEST_F(ShellTest, ExitPrintsQuitsHidesRunsTheHookThenEndsWithZero) {
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        std::vector<std::string> steps;
        std::unique_ptr<MainWindow> window;
        QEventLoop loop;
        auto out = std::make_unique<CapturedStream>(stdout);
        MainWindowHooks hooks;
        hooks.beforeExit = [&] {
            steps.push_back("console: " + out->text());
            steps.push_back(loop.isRunning() ? "loop running" : "loop told to quit");
            // The hook may wait long for the update check: nothing may stay on screen meanwhile.
            steps.push_back(std::string(window->isHidden() ? "window hidden" : "window shown") +
                            (window->trayIcon()->isVisible() ? ", tray shown" : ", tray hidden"));
            steps.push_back("hook");
        };
        hooks.endProcess = [&](int status) { steps.push_back("end " + std::to_string(status)); };
        window = makeWindow("Linux", hooks);
        hidden ? window->hideWindow() : window->showWindow();

        // The application's loop around one of its own, as when a handler runs a nested loop.
        QTimer::singleShot(0, [&] {
            QTimer::singleShot(0, [&] { menuEntry(*window, "退出")->trigger(); });
            loop.exec();
        });
        // Ends the loops should Exit fail to.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QApplication::exit(1); });
        guard.start(2000);
        QApplication::exec();
        out.reset();

        EXPECT_EQ(steps, (std::vector<std::string>{"console: exit\n", "loop told to quit",
                                                   "window hidden, tray hidden", "hook", "end 0"}));
        EXPECT_TRUE(balloons.empty());
        EXPECT_FALSE(window->trayIcon()->isVisible());
    }
}

// The real end: status 0 at once, with no static destructor run (one here would change it).
TEST_F(ShellTest, ExitEndsTheProcessWithoutStaticDestructors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto leave = [this] {
        static struct Trap {
            ~Trap() { std::_Exit(3); }
        } trap;
        (void)trap;
        auto window = makeWindow();
        window->exitWindow();
    };
    EXPECT_EXIT(leave(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace shell::testing
