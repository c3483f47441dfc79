// The behaviour both windows share, against a toolkit that only keeps the screen's state: which
// menu entries show when, what clicks, closes, About and the driver entry do, and the exit order.
#include "shell/tray_behaviour.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/shell/scratch_folder.h"

namespace shell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window that exists only as state, with every request noted in `log`.
class ScreenToolkit : public TrayToolkit {
  public:
    bool hidden = true;
    bool minimized = false;
    std::map<MenuEntry, bool> visible;
    std::vector<std::string> log;

    bool windowHidden() const override { return hidden; }
    void presentWindow() override {
        hidden = minimized = false;
        log.push_back("present");
    }
    void withdrawWindow() override {
        hidden = true;
        log.push_back("withdraw");
    }
    void setEntryVisible(MenuEntry entry, bool shown) override { visible[entry] = shown; }
    void showBox(std::string_view title, std::string_view text) override {
        log.push_back("box " + std::string(title) + ": " + std::string(text));
    }
    void showBalloon(std::string_view title, std::string_view text, int timeoutHintMs) override {
        log.push_back("balloon " + std::string(title) + ": " + std::string(text) + " " +
                      std::to_string(timeoutHintMs));
    }
    void openUrl(const std::string& url) override { log.push_back("open " + url); }
    void quitEventLoop() override { log.push_back("quit loop"); }
    void hideTrayIcon() override { log.push_back("hide tray icon"); }

    // The menu as the user sees it.
    std::vector<std::string> menu(const std::string& system) const {
        std::vector<std::string> texts;
        for (MenuEntry entry : menuEntriesFor(system)) {
            auto found = visible.find(entry);
            if (found == visible.end() || found->second) texts.emplace_back(textOf(entry));
        }
        return texts;
    }
};

class TrayBehaviourTest : public ::testing::Test {
  protected:
    ScratchFolder folder;
    ScreenToolkit screen;
};

// The menu offers exactly one of "显示" and "隐藏", and the one that fits the window.
::testing::AssertionResult menuFits(const ScreenToolkit& screen) {
    const bool show = screen.visible.at(MenuEntry::Show), hide = screen.visible.at(MenuEntry::Hide);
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
    EXPECT_EQ(url.substr(url.size() - 9), "/ESP32C3/") << url;
}

TEST_F(TrayBehaviourTest, ProductButtonOpensTheProductPage) {
    TrayBehaviour tray(screen, "Linux");
    tray.onButton3Click();
    EXPECT_THAT(screen.log, ElementsAre("open " + productUrl()));
}

// Every way of moving the window keeps the menu in step with it.
TEST_F(TrayBehaviourTest, MenuAlwaysOffersTheOneOfShowAndHideThatFits) {
    TrayBehaviour tray(screen, "Windows");
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"showWindow", [&] { tray.showWindow(); }},
        {"hideWindow", [&] { tray.hideWindow(); }},
        {"tray click", [&] { tray.onTrayIconActivated(TrayClick::Single); }},
        {"minimized, tray click",
         [&] {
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
        for (const char* start : {"shown", "hidden", "minimized"}) {
            SCOPED_TRACE(std::string(c.name) + " click on a " + start + " window");
            TrayBehaviour tray(screen, "Linux");
            screen.hidden = std::string(start) == "hidden";
            screen.minimized = std::string(start) == "minimized";
            const bool wasHidden = screen.hidden;

            tray.onTrayIconActivated(c.click);

            EXPECT_EQ(screen.hidden, c.toggles ? !wasHidden : wasHidden);
            if (c.toggles) {
                EXPECT_TRUE(menuFits(screen));
                EXPECT_FALSE(!screen.hidden && screen.minimized);
            } else {
                EXPECT_THAT(screen.log, IsEmpty());
            }
            screen.log.clear();
        }
    }
}

TEST_F(TrayBehaviourTest, CloseHidesAndSaysSoInABalloon) {
    TrayBehaviour tray(screen, "Linux");
    tray.showWindow();
    screen.log.clear();

    tray.onClose();

    EXPECT_THAT(screen.log, ElementsAre("withdraw", "balloon 提示: 程序已最小化到系统托盘 2000"));
    EXPECT_EQ(screen.menu("Linux"), (std::vector<std::string>{"显示", "关于", "退出"}));
}

TEST_F(TrayBehaviourTest, AboutShowsTheBoxAndLeavesTheWindowAsItWas) {
    const std::string box =
        "box 关于 Qorvex: Qorvex™ 在线编程插件\r\n支持ESP32系列主控\r\nCopyright © 2026 Qorvex";
    TrayBehaviour tray(screen, "Linux");

    tray.showWindow();
    screen.log.clear();
    tray.showAboutDialog();
    EXPECT_THAT(screen.log, ElementsAre(box));
    EXPECT_FALSE(screen.hidden);

    tray.hideWindow();
    screen.log.clear();
    tray.showAboutDialog();
    EXPECT_THAT(screen.log, ElementsAre(box, "present", "withdraw"));
    EXPECT_EQ(screen.menu("Linux"), (std::vector<std::string>{"显示", "关于", "退出"}));
}

TEST_F(TrayBehaviourTest, MissingIconIsReportedInABox) {
    TrayBehaviour tray(screen, "Windows");
    EXPECT_FALSE(tray.checkIconFile());
    EXPECT_THAT(screen.log, ElementsAre("box 错误: 图标文件未找到，请重新安装软件。"));

    screen.log.clear();
    ScratchFolder::put(kIconFile, "icon");
    EXPECT_TRUE(tray.checkIconFile());
    EXPECT_THAT(screen.log, IsEmpty());
}

TEST_F(TrayBehaviourTest, MissingDriverInstallerIsReportedWithoutAConsoleLine) {
    for (const char* system : {"Windows", "Linux"}) {
        SCOPED_TRACE(system);
        TrayBehaviour tray(screen, system);
        CapturedStdout out;
        tray.onInstallDriver();
        EXPECT_EQ(out.text(), "");
        if (std::string(system) == "Windows") {
            EXPECT_THAT(screen.log, ElementsAre("box 错误: 驱动文件未找到，请重新安装软件。"));
        } else {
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
        CapturedStdout out;
        TrayHooks hooks;
        hooks.beforeExit = [&] { screen.log.push_back("console " + out.text()); };
        hooks.endProcess = [&](int status) {
            screen.log.push_back("end " + std::to_string(status));
        };
        TrayBehaviour tray(screen, "Windows", hooks);
        hidden ? tray.hideWindow() : tray.showWindow();
        screen.log.clear();

        tray.exitWindow();

        EXPECT_THAT(screen.log, ElementsAre("quit loop", "withdraw", "hide tray icon",
                                            "console exit\n", "end 0"));
    }
}

}  // namespace
}  // namespace shell::testing
