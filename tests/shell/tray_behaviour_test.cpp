// The behaviour both windows share, against a toolkit that only keeps the screen's state: which
// menu entries show when, what clicks, closes, About and the driver entry do, and the exit order.
#include "shell/tray_behaviour.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/shell/scratch_folder.h"
#include "tests/shell/tray_scenarios.h"

namespace shell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window that exists only as state, with every request noted in `log`.
class ScreenToolkit : public TrayToolkit {
  public:
    // Starts hidden, as a window does before anything shows it; the scenarios expect
    // windowHidden() to be true right after start().
    bool hidden = true;
    // Only presentWindow clears this; tests set it to see whether a tray click treats a minimized
    // window as shown.
    bool minimized = false;
    // Entries the behaviour never set count as shown in menu(), but menuFits uses at(), so it
    // throws and fails unless both Show and Hide were set.
    std::map<MenuEntry, bool> visible;
    // Requests in the order they came, so tests can compare whole sequences such as box, present,
    // withdraw.
    std::vector<std::string> log;
    std::vector<scenarios::Box> boxes;

    bool windowHidden() const override { return hidden; }
    void presentWindow() override {
        // Clearing minimized here lets the click test require that a window toggled into view is
        // never left minimized.
        hidden = minimized = false;
        log.push_back("present");
    }
    void withdrawWindow() override {
        hidden = true;
        log.push_back("withdraw");
    }
    // Not logged: menu state is read back through `visible` and menu() instead.
    void setEntryVisible(MenuEntry entry, bool shown) override { visible[entry] = shown; }
    void showBox(std::string_view title, std::string_view text) override {
        // The "box <title>: <text>" form is the one the tests' expected lines spell out.
        log.push_back("box " + std::string(title) + ": " + std::string(text));
        // One window, and no tray icon of its own: the toolkit shows that.
        boxes.push_back({std::string(title), std::string(text), true, !hidden, false});
    }
    void showBalloon(std::string_view title, std::string_view text, int timeoutHintMs) override {
        // The timeout hint is part of the line, so a test can expect the "2000" that close asks
        // for.
        log.push_back("balloon " + std::string(title) + ": " + std::string(text) + " " +
                      std::to_string(timeoutHintMs));
    }
    // Logged with an "open " prefix, which ScreenDriver::openedUrls strips off to read the
    // addresses back.
    void openUrl(const std::string& url) override { log.push_back("open " + url); }
    void quitEventLoop() override { log.push_back("quit loop"); }
    void hideTrayIcon() override { log.push_back("hide tray icon"); }

    // The menu as the user sees it.
    std::vector<std::string> menu(const std::string& system) const {
        std::vector<std::string> texts;
        for (MenuEntry entry : menuEntriesFor(system)) {
            auto found = visible.find(entry);
            // Only an explicit false hides an entry; before updateTrayIconMenu runs, every entry
            // of menuEntriesFor(system) is listed.
            if (found == visible.end() || found->second) texts.emplace_back(textOf(entry));
        }
        return texts;
    }
};

class TrayBehaviourTest : public ::testing::Test {
  protected:
    // Declared first, so the working directory is the scratch folder before anything else is built
    // and is restored only after the screen is gone.
    ScratchFolder folder;
    ScreenToolkit screen;
};

// The menu offers exactly one of "显示" and "隐藏", and the one that fits the window.
::testing::AssertionResult menuFits(const ScreenToolkit& screen) {
    const bool show = screen.visible.at(MenuEntry::Show), hide = screen.visible.at(MenuEntry::Hide);
    // Fails when both or neither entry is shown (show == hide), or when "显示" is offered while the
    // window is shown or missing while it is hidden.
    if (show == hide || show != screen.hidden) {
        return ::testing::AssertionFailure()
               << "显示 " << show << ", 隐藏 " << hide << " while the window is "
               << (screen.hidden ? "hidden" : "shown");
    }
    return ::testing::AssertionSuccess();
}

struct LayoutCase {
    std::string system;
    std::vector<std::string> buttons;
    std::vector<std::string> menu;
};

TEST(TrayLayout, ButtonsAndMenuEntriesBySystem) {
    const std::vector<LayoutCase> cases = {
        {"Linux", {"ESP32C3"}, {"显示", "隐藏", "关于", "退出"}},
        {"Darwin", {"ESP32C3"}, {"显示", "隐藏", "关于", "退出"}},
        {"FreeBSD", {"ESP32C3"}, {"显示", "隐藏", "关于", "退出"}},
        {"Windows", {"ESP32C3", "安装驱动"}, {"显示", "隐藏", "安装驱动", "关于", "退出"}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.system);
        std::vector<std::string> buttons, menu;
        // Only "Windows" adds the driver entry, both as a button and in the menu; every other
        // system gets the same four entries.
        for (Button button : buttonsFor(c.system)) buttons.emplace_back(textOf(button));
        for (MenuEntry entry : menuEntriesFor(c.system)) menu.emplace_back(textOf(entry));
        EXPECT_EQ(buttons, c.buttons);
        EXPECT_EQ(menu, c.menu);
    }
}

TEST(TrayLayout, TitleAndProductPage) {
    EXPECT_EQ(windowTitle("1.1.0"), "Qorvex 1.1.0");
    const std::string url = productUrl();
    EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
    // Takes the last nine characters, the length of the expected suffix; a URL shorter than that
    // would throw out_of_range rather than fail the check.
    EXPECT_EQ(url.substr(url.size() - 9), "/ESP32C3/") << url;
}

// The shared tray scenarios, on the behaviour alone: built as the windows build it.
class ScreenDriver : public scenarios::TrayDriver {
  public:
    // Holds the fixture's screen by reference; it lives only inside the test body, so it never
    // outlives it.
    explicit ScreenDriver(ScreenToolkit& screen) : screen_(screen) {}

    void start(bool withIcon) override {
        // Written into the scratch folder before the behaviour is built, so checkIconFile finds
        // it; without it the error box comes while `hidden` is still true, as the missing-icon
        // scenario expects.
        if (withIcon) ScratchFolder::put(kIconFile, "icon");
        // Always "Linux", so the scenarios see the menu without the driver entry.
        tray_ = std::make_unique<TrayBehaviour>(screen_, "Linux");
        tray_->checkIconFile();
        tray_->updateTrayIconMenu();
    }
    void act(scenarios::Action action) override {
        using scenarios::Action;
        // This toolkit has no real menu, so a window call and the matching menu entry go to the
        // same behaviour method.
        switch (action) {
            case Action::ShowWindow:
            case Action::MenuShow:
                return tray_->showWindow();
            case Action::HideWindow:
            case Action::MenuHide:
                return tray_->hideWindow();
            case Action::TrayClick:
                return tray_->onTrayIconActivated(TrayClick::Single);
            case Action::MenuAbout:
                return tray_->showAboutDialog();
            case Action::Close:
                return tray_->onClose();
        }
    }
    void pressProductButton() override { tray_->onButton3Click(); }
    bool windowHidden() override { return screen_.hidden; }
    std::vector<std::string> visibleMenu() override { return screen_.menu("Linux"); }
    // Emptying the list makes each call return only the boxes since the last one, as TrayDriver
    // asks.
    std::vector<scenarios::Box> boxes() override { return std::exchange(screen_.boxes, {}); }
    // Never returns nullopt, so the product-page scenario runs here rather than being skipped.
    std::optional<std::vector<std::string>> openedUrls() override {
        std::vector<std::string> urls;
        for (const std::string& line : screen_.log) {
            if (line.starts_with("open ")) urls.push_back(line.substr(5));
        }
        // The whole log is dropped, so the next call sees only addresses opened after this one.
        screen_.log.clear();
        return urls;
    }

  private:
    ScreenToolkit& screen_;
    std::unique_ptr<TrayBehaviour> tray_;
};

class TrayScenario : public TrayBehaviourTest,
                     public ::testing::WithParamInterface<scenarios::Scenario> {};

TEST_P(TrayScenario, Passes) {
    ScreenDriver driver(screen);
    GetParam().run(driver);
}

INSTANTIATE_TEST_SUITE_P(Behaviour, TrayScenario, ::testing::ValuesIn(scenarios::trayScenarios()),
                         scenarios::scenarioName);

// Every way of moving the window keeps the menu in step with it.
TEST_F(TrayBehaviourTest, MenuAlwaysOffersTheOneOfShowAndHideThatFits) {
    // "Windows" gives the driver entry something to act on; no updateTrayIconMenu runs first, so
    // the first step must set Show and Hide itself.
    TrayBehaviour tray(screen, "Windows");
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"showWindow", [&] { tray.showWindow(); }},
        {"hideWindow", [&] { tray.hideWindow(); }},
        {"tray click", [&] { tray.onTrayIconActivated(TrayClick::Single); }},
        {"minimized, tray click",
         [&] {
             // The previous click left the window shown; a minimized window still counts as shown,
             // so this click must hide it.
             screen.minimized = true;
             tray.onTrayIconActivated(TrayClick::Single);
         }},
        {"close", [&] { tray.onClose(); }},
        {"about while hidden", [&] { tray.showAboutDialog(); }},
        {"showWindow", [&] { tray.showWindow(); }},
        {"about while shown", [&] { tray.showAboutDialog(); }},
        {"driver entry while shown", [&] { tray.onInstallDriver(); }},
    };
    for (const auto& [name, step] : steps) {
        step();
        EXPECT_TRUE(menuFits(screen)) << "after " << name;
        // The behaviour's own idea of the window must agree with the screen after every step.
        EXPECT_EQ(tray.isHidden(), screen.hidden) << "after " << name;
    }
}

struct ClickCase {
    TrayClick click;
    const char* name;
    bool toggles;
};

TEST_F(TrayBehaviourTest, OnlyASingleClickTogglesAndAMinimizedWindowCountsAsShown) {
    const std::vector<ClickCase> clicks = {{TrayClick::Single, "single", true},
                                           {TrayClick::Double, "double", false},
                                           {TrayClick::Middle, "middle", false},
                                           {TrayClick::ContextMenu, "context menu", false},
                                           {TrayClick::Other, "other", false}};
    for (const ClickCase& c : clicks) {
        // The screen is shared across iterations, so its state is set afresh each time and the log
        // is cleared at the end.
        for (const char* start : {"shown", "hidden", "minimized"}) {
            SCOPED_TRACE(std::string(c.name) + " click on a " + start + " window");
            // The log is not cleared after construction, so the non-toggling cases also require
            // that building the behaviour requests nothing.
            TrayBehaviour tray(screen, "Linux");
            screen.hidden = std::string(start) == "hidden";
            // "minimized" leaves hidden false: e.g. a single click on it starts with wasHidden
            // false and must end hidden.
            screen.minimized = std::string(start) == "minimized";
            const bool wasHidden = screen.hidden;

            tray.onTrayIconActivated(c.click);

            EXPECT_EQ(screen.hidden, c.toggles ? !wasHidden : wasHidden);
            if (c.toggles) {
                EXPECT_TRUE(menuFits(screen));
                // A window brought up by the toggle must not stay minimized.
                EXPECT_FALSE(!screen.hidden && screen.minimized);
            } else {
                // Clicks that do not toggle must not request anything, not even a present.
                EXPECT_THAT(screen.log, IsEmpty());
            }
            screen.log.clear();
        }
    }
}

TEST_F(TrayBehaviourTest, CloseHidesAndSaysSoInABalloon) {
    TrayBehaviour tray(screen, "Linux");
    tray.showWindow();
    // Drops the present from showWindow so only close's requests remain.
    screen.log.clear();

    tray.onClose();

    EXPECT_THAT(screen.log, ElementsAre("withdraw", "balloon 提示: 程序已最小化到系统托盘 2000"));
    // With the window hidden, "隐藏" gives way to "显示"; "Linux" has no driver entry.
    EXPECT_EQ(screen.menu("Linux"), (std::vector<std::string>{"显示", "关于", "退出"}));
}

// A hidden window comes up for the box to have a parent, and goes again.
TEST_F(TrayBehaviourTest, AboutOverAHiddenWindowPresentsItForTheBoxOnly) {
    const std::string box = "box " + scenarios::kAboutTitle + ": " + scenarios::kAboutText;
    TrayBehaviour tray(screen, "Linux");

    tray.showWindow();
    screen.log.clear();
    tray.showAboutDialog();
    EXPECT_THAT(screen.log, ElementsAre(box));

    tray.hideWindow();
    screen.log.clear();
    tray.showAboutDialog();
    // Over a hidden window the box comes with a present and a withdraw, so the window ends hidden
    // and the menu offers "显示" again.
    EXPECT_THAT(screen.log, ElementsAre(box, "present", "withdraw"));
    EXPECT_EQ(screen.menu("Linux"), (std::vector<std::string>{"显示", "关于", "退出"}));
}

TEST_F(TrayBehaviourTest, IconCheckSaysWhetherTheIconIsThere) {
    TrayBehaviour tray(screen, "Windows");
    // The scratch folder starts empty, so the icon is missing and the error box is the only
    // request.
    EXPECT_FALSE(tray.checkIconFile());
    EXPECT_THAT(screen.log,
                ElementsAre("box " + scenarios::kErrorTitle + ": " + scenarios::kIconMissing));

    screen.log.clear();
    ScratchFolder::put(kIconFile, "icon");
    EXPECT_TRUE(tray.checkIconFile());
    EXPECT_THAT(screen.log, IsEmpty());
}

TEST_F(TrayBehaviourTest, MissingDriverInstallerIsReportedWithoutAConsoleLine) {
    for (const char* system : {"Windows", "Linux"}) {
        SCOPED_TRACE(system);
        TrayBehaviour tray(screen, system);
        // Made after the tray, so only what onInstallDriver prints is captured.
        CapturedStdout out;
        tray.onInstallDriver();
        EXPECT_EQ(out.text(), "");
        if (std::string(system) == "Windows") {
            EXPECT_THAT(screen.log, ElementsAre("box 错误: 驱动文件未找到，请重新安装软件。"));
        } else {
            // On "Linux" the driver entry does nothing at all.
            EXPECT_THAT(screen.log, IsEmpty());
        }
        screen.log.clear();
    }
}

// "exit", the loop told to end, nothing left on screen, and only then the wait and the end.
TEST_F(TrayBehaviourTest, ExitOrder) {
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        screen.log.clear();
        // Made before the hooks so beforeExit can record what exit printed so far; "console
        // exit\n" then proves "exit" was printed before that hook ran.
        CapturedStdout out;
        TrayHooks hooks;
        hooks.beforeExit = [&] { screen.log.push_back("console " + out.text()); };
        // Records the status instead of ending the test process.
        hooks.endProcess = [&](int status) {
            screen.log.push_back("end " + std::to_string(status));
        };
        TrayBehaviour tray(screen, "Windows", hooks);
        hidden ? tray.hideWindow() : tray.showWindow();
        screen.log.clear();

        tray.exitWindow();

        // The loop is told to end before anything leaves the screen, and the console hook and the
        // end come last, whether the window was shown or hidden.
        EXPECT_THAT(screen.log, ElementsAre("quit loop", "withdraw", "hide tray icon",
                                            "console exit\n", "end 0"));
    }
}

}  // namespace
}  // namespace shell::testing
