// The window and the tray menu: what they show, and how clicks, closes and About move them.
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "tests/shell/tray_scenarios.h"
#include "tests/shell/window_fixture.h"

namespace shell::testing {
namespace {

using ::testing::ElementsAre;

// Runs the application's own event loop around `work`; the result is the loop's exit code,
// 42 when nothing but the test ended it.
int runEventLoop(const std::function<void()>& work) {
    // Both timers are queued before exec starts, so `work` runs first inside the loop; the 200 ms
    // one gives any box or balloon that `work` raises time to be handled before the test ends the
    // loop.
    QTimer::singleShot(0, work);
    QTimer::singleShot(200, [] { QApplication::exit(42); });
    return QApplication::exec();
}

// One row per system name given to makeWindow: the button texts from left to right and every menu
// entry, shown or not; PrintTo makes the test's output name the case by its system alone.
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
    // Buttons are read in layout order, and every layout item must be a push button, so a spacer
    // or any other widget in the row fails here.
    auto* layout = qobject_cast<QHBoxLayout*>(window->centralWidget()->layout());
    ASSERT_NE(layout, nullptr);
    for (int i = 0; i < layout->count(); ++i) {
        auto* button = qobject_cast<QPushButton*>(layout->itemAt(i)->widget());
        ASSERT_NE(button, nullptr);
        buttons << button->text();
    }
    EXPECT_EQ(buttons, c.buttons);
    // Passing false lists all entries, which is why both 显示 and 隐藏 are expected; with true, as in
    // the later tests, only the visible ones appear.
    EXPECT_EQ(menuTexts(*window, false), c.menu);
}

// Only Windows adds 安装驱动, both as a second button and as a menu entry before 关于.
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

    // The minimum and maximum sizes below are equal, so the window cannot be resized and shows at
    // exactly 300 by 100.
    EXPECT_EQ(window->windowTitle(), "Qorvex 1.1.0");
    EXPECT_EQ(window->toolTip(), "Qorvex");
    EXPECT_EQ(window->minimumSize(), QSize(300, 100));
    EXPECT_EQ(window->maximumSize(), QSize(300, 100));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowTitleHint);
    EXPECT_TRUE(window->isHidden());
    EXPECT_TRUE(window->trayIcon()->isVisible());
    // The window's tooltip is Qorvex, while the tray icon's is expected to stay empty.
    EXPECT_TRUE(window->trayIcon()->toolTip().isEmpty());
    EXPECT_FALSE(window->windowIcon().availableSizes().isEmpty());
    EXPECT_FALSE(window->trayIcon()->icon().availableSizes().isEmpty());

    window->showWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(300, 100));
    EXPECT_TRUE(menuMatchesWindow(*window));
}

// Every way of moving the window keeps the menu in step with it.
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
        // Each way starts by showing and then minimizing the window, so the state left by the
        // previous way does not matter.
        window->showWindow();
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized());

        way();

        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(window->isVisible());
        // Activation arrives from the window system later, so the check waits up to 1000 ms for
        // it.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), 1000));
        EXPECT_THAT(menuTexts(*window, true), ElementsAre("隐藏", "关于", "退出"));
    }
}

TEST_F(ShellTest, CloseHidesShowsTheBalloonAndKeepsTheProgramRunning) {
    auto window = makeWindow();
    window->showWindow();
    // Starting at true means a false afterwards shows that close() ran and was refused.
    bool closed = true;

    // A return of 42 means the close did not end the application's loop itself, so the program
    // kept running after the window went away.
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
    // Whether this reason should flip the window between hidden and shown.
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
        // Minimizing does not go through showWindow or hideWindow, so the menu is brought up to
        // date by hand before it is compared.
        if (from == "minimized") {
            window->showMinimized();
            window->updateTrayIconMenu();
            EXPECT_TRUE(menuMatchesWindow(*window));
        }
        const bool wasHidden = window->isHidden();

        emit window->trayIcon()->activated(c.reason);

        // For example, a Trigger from shown expects hidden afterwards, while a DoubleClick from
        // hidden expects it to stay hidden.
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

// Without its icon the tray icon still comes up, empty.
TEST_F(ShellTest, WithoutTheIconTheTrayIconComesUpEmpty) {
    // The icon is removed from the working folder before the window is made; BoxCloser closes any
    // box raised meanwhile, so that makeWindow cannot block on one.
    ASSERT_TRUE(QFile::remove("images/appicon.ico"));
    BoxCloser closer;
    auto window = makeWindow();
    EXPECT_TRUE(window->trayIcon()->isVisible());
    EXPECT_TRUE(window->trayIcon()->icon().availableSizes().isEmpty());
}

// Receives the addresses the window asks the desktop to open.
class UrlRecorder : public QObject {
    Q_OBJECT

  public slots:
    // setUrlHandler calls this slot by its name with the address, so the name must stay `open`.
    void open(const QUrl& url) { opened << url; }

  public:
    QList<QUrl> opened;
};

// The shared tray scenarios, on the Qt window.
class QtDriver : public scenarios::TrayDriver {
  public:
    // The window is made through a factory so that start() can remove the icon first.
    explicit QtDriver(std::function<std::unique_ptr<MainWindow>()> makeWindow)
        : makeWindow_(std::move(makeWindow)) {}

    void start(bool withIcon) override {
        if (!withIcon) {
            ASSERT_TRUE(QFile::remove("images/appicon.ico"));
        }
        // Notes what was on screen while a box was up: the window ("w") and the tray icon ("t").
        closer_ = std::make_unique<BoxCloser>([] {
            // While a box is up, the active modal widget is the box, and its parent is the window
            // it was shown over.
            QWidget* window = QApplication::activeModalWidget()->parentWidget();
            auto* tray = window ? window->findChild<QSystemTrayIcon*>() : nullptr;
            return std::string(window && window->isVisible() ? "w" : "-") +
                   (tray && tray->isVisible() ? "t" : "-");
        });
        // The window is made after the box closer exists, so that any box raised while it is built
        // is closed and noted.
        window_ = makeWindow_();
    }
    void act(scenarios::Action action) override {
        using scenarios::Action;
        switch (action) {
            case Action::ShowWindow:
                return window_->showWindow();
            case Action::HideWindow:
                return window_->hideWindow();
            case Action::TrayClick:
                emit window_->trayIcon()->activated(QSystemTrayIcon::Trigger);
                return;
            case Action::MenuShow:
                return menuEntry(*window_, "显示")->trigger();
            case Action::MenuHide:
                return menuEntry(*window_, "隐藏")->trigger();
            case Action::MenuAbout:
                // Closing the box must not end the program, even with no window shown.
                EXPECT_EQ(runEventLoop([&] { menuEntry(*window_, "关于")->trigger(); }), 42);
                return;
            case Action::Close:
                window_->close();
                return;
        }
    }
    void pressProductButton() override {
        // The handler is set only around the click, so the address reaches the recorder instead of
        // opening on the desktop.
        QDesktopServices::setUrlHandler("http", &recorder_, "open");
        QTest::mouseClick(window_->findChild<QPushButton*>(), Qt::LeftButton);
        QDesktopServices::unsetUrlHandler("http");
    }
    bool windowHidden() override { return window_->isHidden(); }
    std::vector<std::string> visibleMenu() override {
        std::vector<std::string> texts;
        for (const QString& text : menuTexts(*window_, true)) {
            // Separators are dropped because the scenarios compare entry texts only.
            if (text != "<separator>") texts.push_back(text.toStdString());
        }
        return texts;
    }
    std::vector<scenarios::Box> boxes() override {
        std::vector<scenarios::Box> boxes;
        // taken_ counts the boxes already returned, so each call reports only the boxes seen since
        // the last one; note[0] and note[1] hold the window and tray marks written by the closer.
        for (; taken_ < closer_->seen.size(); ++taken_) {
            const SeenBox& box = closer_->seen[taken_];
            boxes.push_back({box.title.toStdString(), box.text.toStdString(),
                             box.parent == window_.get(), box.note[0] == 'w', box.note[1] == 't'});
        }
        return boxes;
    }
    std::optional<std::vector<std::string>> openedUrls() override {
        std::vector<std::string> urls;
        for (const QUrl& url : recorder_.opened) urls.push_back(url.toString().toStdString());
        // Cleared so that the next call returns only addresses opened after this one.
        recorder_.opened.clear();
        return urls;
    }

  private:
    std::function<std::unique_ptr<MainWindow>()> makeWindow_;
    std::unique_ptr<BoxCloser> closer_;
    std::unique_ptr<MainWindow> window_;
    std::size_t taken_ = 0;
    UrlRecorder recorder_;
};

class QtTrayScenario : public ShellTest,
                       public ::testing::WithParamInterface<scenarios::Scenario> {};

TEST_P(QtTrayScenario, Passes) {
    // The factory uses the fixture's makeWindow with no system given.
    QtDriver driver([this] { return makeWindow(); });
    GetParam().run(driver);
}

// One test per shared scenario, each named by scenarioName.
INSTANTIATE_TEST_SUITE_P(Qt, QtTrayScenario, ::testing::ValuesIn(scenarios::trayScenarios()),
                         scenarios::scenarioName);

}  // namespace
}  // namespace shell::testing

#include "main_window_test.moc"
