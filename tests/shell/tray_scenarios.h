// The tray scenarios every window must pass, whatever draws it: the About box, a missing icon,
// the menu following the window, and the product button. Each toolkit's test runs this one
// table through a small driver of its own; what only one toolkit has is checked in its own test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shell/tray_behaviour.h"

namespace shell::testing::scenarios {

// The texts as the user must see them, written out here once rather than taken from the code.
inline const std::string kAboutTitle = "关于 Qorvex";
inline const std::string kAboutText =
    "Qorvex™ 在线编程插件\r\n支持ESP32系列主控\r\nCopyright © 2026 Qorvex";
inline const std::string kErrorTitle = "错误";
inline const std::string kIconMissing = "图标文件未找到，请重新安装软件。";

// A message box as the user saw it, and what was on screen while it was up.
struct Box {
    std::string title;
    std::string text;
    bool ownedByWindow = false;
    bool windowShown = false;
    bool trayShown = false;
};

// What the user does.
enum class Action { ShowWindow, HideWindow, TrayClick, MenuShow, MenuHide, MenuAbout, Close };

// A window under test, driven and read back in the user's terms.
class TrayDriver {
  public:
    virtual ~TrayDriver() = default;
    // Builds the window in the current folder, which holds the icon unless `withIcon` is false.
    virtual void start(bool withIcon) = 0;
    virtual void act(Action action) = 0;
    virtual void pressProductButton() = 0;
    virtual bool windowHidden() = 0;
    // The menu entries the user sees, in order.
    virtual std::vector<std::string> visibleMenu() = 0;
    // The boxes that came up since the last call, each dismissed by the user.
    virtual std::vector<Box> boxes() = 0;
    // The addresses handed to the desktop to open since the last call; nothing when the toolkit
    // gives a test no way to see them, which skips the scenario before the button is pressed.
    virtual std::optional<std::vector<std::string>> openedUrls() = 0;
};

// The menu offers exactly one of "显示" and "隐藏", and the one that fits the window.
inline ::testing::AssertionResult menuFitsWindow(TrayDriver& driver) {
    const std::vector<std::string> menu = driver.visibleMenu();
    const auto offers = [&](const char* text) {
        return std::find(menu.begin(), menu.end(), text) != menu.end();
    };
    const bool show = offers("显示"), hide = offers("隐藏"), hidden = driver.windowHidden();
    if (show == hide || show != hidden) {
        std::string shown;
        for (const auto& text : menu) shown += text + ",";
        return ::testing::AssertionFailure() << "menu offers " << shown << " while the window is "
                                             << (hidden ? "hidden" : "shown");
    }
    return ::testing::AssertionSuccess();
}

struct Scenario {
    const char* name;
    std::function<void(TrayDriver&)> run;
    friend void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }
};

// The scenario's name as a test name, for INSTANTIATE_TEST_SUITE_P.
inline std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) {
    return info.param.name;
}

inline std::vector<Scenario> trayScenarios() {
    return {
        {"AboutShowsTheBoxAndLeavesTheWindowAsItWas",
         [](TrayDriver& d) {
             d.start(true);
             for (bool hidden : {false, true}) {
                 SCOPED_TRACE(hidden ? "hidden" : "shown");
                 d.act(hidden ? Action::HideWindow : Action::ShowWindow);
                 d.boxes();
                 d.act(Action::MenuAbout);
                 const std::vector<Box> seen = d.boxes();
                 ASSERT_EQ(seen.size(), 1u);
                 EXPECT_EQ(seen[0].title, kAboutTitle);
                 EXPECT_EQ(seen[0].text, kAboutText);
                 EXPECT_TRUE(seen[0].ownedByWindow);
                 EXPECT_EQ(d.windowHidden(), hidden);
                 EXPECT_TRUE(menuFitsWindow(d));
             }
         }},
        {"MissingIconIsReportedBeforeTheTrayIconAndTheWindowComeUp",
         [](TrayDriver& d) {
             d.start(false);
             const std::vector<Box> seen = d.boxes();
             ASSERT_EQ(seen.size(), 1u);
             EXPECT_EQ(seen[0].title, kErrorTitle);
             EXPECT_EQ(seen[0].text, kIconMissing);
             EXPECT_TRUE(seen[0].ownedByWindow);
             EXPECT_FALSE(seen[0].windowShown);
             EXPECT_FALSE(seen[0].trayShown);
             // Afterwards everything works, without the icon.
             d.act(Action::ShowWindow);
             EXPECT_FALSE(d.windowHidden());
             EXPECT_TRUE(menuFitsWindow(d));
         }},
        {"MenuAlwaysOffersTheOneOfShowAndHideThatFits",
         [](TrayDriver& d) {
             d.start(true);
             EXPECT_TRUE(d.windowHidden());
             const std::vector<std::pair<const char*, Action>> steps = {
                 {"showWindow", Action::ShowWindow},
                 {"menu 隐藏", Action::MenuHide},
                 {"menu 显示", Action::MenuShow},
                 {"tray click", Action::TrayClick},
                 {"tray click", Action::TrayClick},
                 {"close", Action::Close},
                 {"about while hidden", Action::MenuAbout},
                 {"hideWindow", Action::HideWindow},
                 {"showWindow", Action::ShowWindow},
                 {"about while shown", Action::MenuAbout},
             };
             for (const auto& [name, action] : steps) {
                 d.act(action);
                 EXPECT_TRUE(menuFitsWindow(d)) << "after " << name;
             }
         }},
        {"ProductButtonOpensTheProductPage",
         [](TrayDriver& d) {
             d.start(true);
             if (!d.openedUrls())
                 GTEST_SKIP() << "this toolkit hands addresses to the system unseen";
             d.act(Action::ShowWindow);
             d.pressProductButton();
             const std::vector<std::string> opened = d.openedUrls().value();
             ASSERT_EQ(opened.size(), 1u);
             EXPECT_EQ(opened[0], productUrl());
             EXPECT_EQ(opened[0].rfind("http://", 0), 0u) << opened[0];
             EXPECT_TRUE(opened[0].ends_with("/ESP32C3/")) << opened[0];
         }},
    };
}

}  // namespace shell::testing::scenarios
