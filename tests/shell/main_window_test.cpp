// The window and the tray menu: what they show, and how clicks, closes and About move them.
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "tests/shell/window_fixture.h"

namespace shell::testing {
namespace {

using ::testing::ElementsAre;

// Runs the application's own event loop around `work`; the result is the loop's exit code,
// 42 when nothing but the test ended it.
int runEventLoop(const std::function<void()>& work) {
    QTimer::singleShot(0, work);
    QTimer::singleShot(200, [] { QApplication::exit(42); });
    return QApplication::exec();
}

struct SystemCase {
    std::string system;
    QStringList buttons;
    QStringList menu;
    friend void PrintTo(const SystemCase& c, std::ostream* out) { *out << c.system; }
};

class WindowBySystem : public ShellTest, public ::testing::WithParamInterface<SystemCase> {};

TEST_P(WindowBySystem, HasItsButtonsAndMenuEntries) {
    const SystemCase& c = GetParam();
    auto window = makeWindow(c.system);

    QStringList buttons;
    auto* layout = qobject_cast<QHBoxLayout*>(window->centralWidget()->layout());
    ASSERT_NE(layout, nullptr);
    for (int i = 0; i < layout->count(); ++i) {
        auto* button = qobject_cast<QPushButton*>(layout->itemAt(i)->widget());
        ASSERT_NE(button, nullptr);
        buttons << button->text();
    }
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(menuTexts(*window, false), c.menu);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, WindowBySystem,
    ::testing::Values(SystemCase{"Linux", {"ESP32C3"}, {"显示", "隐藏", "关于", "退出"}},
                      SystemCase{"Darwin", {"ESP32C3"}, {"显示", "隐藏", "关于", "退出"}},
                      SystemCase{"Windows",
                                 {"ESP32C3", "安装驱动"},
                                 {"显示", "隐藏", "安装驱动", "关于", "退出"}}),
    [](const auto& info) { return info.param.system; });

TEST_F(ShellTest, IsCreatedHiddenWithTitleSizeFlagsAndIcons) {
    auto window = makeWindow();

    EXPECT_EQ(window->windowTitle(), "Qorvex 1.1.0");
    EXPECT_EQ(window->toolTip(), "Qorvex");
    EXPECT_EQ(window->minimumSize(), QSize(300, 100));
    EXPECT_EQ(window->maximumSize(), QSize(300, 100));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowTitleHint);
    EXPECT_TRUE(window->isHidden());
    EXPECT_TRUE(window->trayIcon()->isVisible());
    EXPECT_TRUE(window->trayIcon()->toolTip().isEmpty());
    EXPECT_FALSE(window->windowIcon().availableSizes().isEmpty());
    EXPECT_FALSE(window->trayIcon()->icon().availableSizes().isEmpty());

    window->showWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(300, 100));
    EXPECT_TRUE(menuMatchesWindow(*window));
}

// Every way of moving the window keeps the menu in step with it.
TEST_F(ShellTest, MenuAlwaysOffersTheOneOfShowAndHideThatFits) {
    auto window = makeWindow();
    BoxCloser closer;
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"showWindow", [&] { window->showWindow(); }},
        {"menu 隐藏", [&] { menuEntry(*window, "隐藏")->trigger(); }},
        {"menu 显示", [&] { menuEntry(*window, "显示")->trigger(); }},
        {"tray click", [&] { emit window->trayIcon()->activated(QSystemTrayIcon::Trigger); }},
        {"tray click", [&] { emit window->trayIcon()->activated(QSystemTrayIcon::Trigger); }},
        {"close", [&] { window->close(); }},
        {"about while hidden", [&] { menuEntry(*window, "关于")->trigger(); }},
        {"hideWindow", [&] { window->hideWindow(); }},
        {"showWindow", [&] { window->showWindow(); }},
        {"about while shown", [&] { menuEntry(*window, "关于")->trigger(); }},
    };
    EXPECT_TRUE(window->isHidden());
    for (const auto& [name, step] : steps) {
        step();
        EXPECT_TRUE(menuMatchesWindow(*window)) << "after " << name;
    }
}

// A window the user minimized comes back from the tray whole: normal, raised and active.
TEST_F(ShellTest, ShowingBringsAMinimizedWindowBackActive) {
    auto window = makeWindow();
    auto trayClick = [&] { emit window->trayIcon()->activated(QSystemTrayIcon::Trigger); };
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"two tray clicks", [&] { trayClick(), trayClick(); }},
        {"menu 隐藏, 显示",
         [&] {
             menuEntry(*window, "隐藏")->trigger();
             menuEntry(*window, "显示")->trigger();
         }},
        {"showWindow", [&] { window->showWindow(); }},
    };
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        window->showWindow();
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized());

        way();

        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), 1000));
        EXPECT_THAT(menuTexts(*window, true), ElementsAre("隐藏", "关于", "退出"));
    }
}

TEST_F(ShellTest, CloseHidesShowsTheBalloonAndKeepsTheProgramRunning) {
    auto window = makeWindow();
    window->showWindow();
    bool closed = true;

    EXPECT_EQ(runEventLoop([&] { closed = window->close(); }), 42);

    EXPECT_FALSE(closed);
    EXPECT_TRUE(window->isHidden());
    EXPECT_THAT(menuTexts(*window, true), ElementsAre("显示", "关于", "退出"));
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0], (QStringList{"提示", "程序已最小化到系统托盘",
                                        QString::number(QSystemTrayIcon::Information), "2000"}));
}

struct ActivationCase {
    const char* name;
    QSystemTrayIcon::ActivationReason reason;
    bool toggles;
    friend void PrintTo(const ActivationCase& c, std::ostream* out) { *out << c.name; }
};

class TrayActivation : public ShellTest, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(TrayActivation, OnlyASingleClickToggles) {
    const ActivationCase& c = GetParam();
    auto window = makeWindow();
    // Shown, hidden, and minimized, which counts as shown.
    for (const char* start : {"shown", "hidden", "minimized"}) {
        const std::string from = start;
        if (from == "shown") window->showWindow();
        if (from == "hidden") window->hideWindow();
        if (from == "minimized") {
            window->showMinimized();
            window->updateTrayIconMenu();
            EXPECT_TRUE(menuMatchesWindow(*window));
        }
        const bool wasHidden = window->isHidden();

        emit window->trayIcon()->activated(c.reason);

        EXPECT_EQ(window->isHidden(), c.toggles ? !wasHidden : wasHidden) << "from " << start;
        EXPECT_TRUE(menuMatchesWindow(*window)) << "from " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, TrayActivation,
    ::testing::Values(ActivationCase{"Trigger", QSystemTrayIcon::Trigger, true},
                      ActivationCase{"DoubleClick", QSystemTrayIcon::DoubleClick, false},
                      ActivationCase{"MiddleClick", QSystemTrayIcon::MiddleClick, false},
                      ActivationCase{"Context", QSystemTrayIcon::Context, false},
                      ActivationCase{"Unknown", QSystemTrayIcon::Unknown, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, AboutShowsTheBoxAndLeavesTheWindowAsItWas) {
    auto window = makeWindow();
    const QString text = "Qorvex™ 在线编程插件\r\n支持ESP32系列主控\r\nCopyright © 2026 Qorvex";

    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        hidden ? window->hideWindow() : window->showWindow();
        BoxCloser closer;

        EXPECT_EQ(runEventLoop([&] { menuEntry(*window, "关于")->trigger(); }), 42);

        ASSERT_EQ(closer.seen.size(), 1u);
        EXPECT_EQ(closer.seen[0].title, "关于 Qorvex");
        EXPECT_EQ(closer.seen[0].text, text);
        EXPECT_EQ(closer.seen[0].parent, window.get());
        EXPECT_EQ(window->isHidden(), hidden);
        EXPECT_TRUE(menuMatchesWindow(*window));
    }
}

TEST_F(ShellTest, MissingIconIsReportedBeforeTheTrayIconAndTheWindowComeUp) {
    ASSERT_TRUE(QFile::remove("images/appicon.ico"));
    // The box's parent is the window being built.
    BoxCloser closer([] {
        QWidget* window = QApplication::activeModalWidget()->parentWidget();
        auto* tray = window ? window->findChild<QSystemTrayIcon*>() : nullptr;
        return std::string(window && window->isVisible() ? "window shown" : "window hidden") +
               (tray && tray->isVisible() ? ", tray shown" : ", tray hidden");
    });

    auto window = makeWindow();

    ASSERT_EQ(closer.seen.size(), 1u);
    EXPECT_EQ(closer.seen[0].title, "错误");
    EXPECT_EQ(closer.seen[0].text, "图标文件未找到，请重新安装软件。");
    EXPECT_EQ(closer.seen[0].parent, window.get());
    EXPECT_EQ(closer.seen[0].note, "window hidden, tray hidden");
    // Afterwards everything works, without images.
    EXPECT_TRUE(window->trayIcon()->isVisible());
    EXPECT_TRUE(window->trayIcon()->icon().availableSizes().isEmpty());
    window->showWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(menuMatchesWindow(*window));
}

// Receives the addresses the window asks the desktop to open.
class UrlRecorder : public QObject {
    Q_OBJECT

  public slots:
    void open(const QUrl& url) { opened << url; }

  public:
    QList<QUrl> opened;
};

TEST_F(ShellTest, ProductButtonOpensTheProductPage) {
    auto window = makeWindow();
    window->showWindow();
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("http", &recorder, "open");

    QTest::mouseClick(window->findChild<QPushButton*>(), Qt::LeftButton);
    QDesktopServices::unsetUrlHandler("http");

    ASSERT_EQ(recorder.opened.size(), 1);
    const QUrl url = recorder.opened[0];
    EXPECT_EQ(url, QUrl(QORVEX_PRODUCT_URL));
    EXPECT_EQ(url.scheme(), "http");
    EXPECT_EQ(url.path(), "/ESP32C3/");
}

}  // namespace
}  // namespace shell::testing

#include "main_window_test.moc"
