// Shared helpers of the shell tests: a scratch install folder, a captured console, a closer for
// modal boxes and the menu as the user sees it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "tests/support/stdout_capture.h"

// Failure messages show Qt texts as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace shell::testing {

// What a modal box showed, taken while it was up.
struct SeenBox {
    QString title;
    QString text;
    QWidget* parent = nullptr;
    // Anything else the case wants to note while the box is up.
    std::string note;
};

// Dismisses every modal message box that comes up while it lives, recording each one.
class BoxCloser {
  public:
    // `onBox` runs while a box is up, before it is dismissed; its result goes to SeenBox::note.
    explicit BoxCloser(std::function<std::string()> onBox = {}) : onBox_(std::move(onBox)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == last_) return;
            last_ = box;
            seen.push_back({box->windowTitle(), box->text(), box->parentWidget(),
                            onBox_ ? onBox_() : std::string()});
            box->accept();
        });
        timer_.start(5);
    }

    std::vector<SeenBox> seen;

  private:
    std::function<std::string()> onBox_;
    QTimer timer_;
    QPointer<QMessageBox> last_;
};

using CapturedStream = support::StdoutCapture;

// A scratch install folder made the working directory, as start-up does; with the built icon
// unless a case takes it away.
class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(folder.path()));
        ASSERT_TRUE(QDir().mkpath("images"));
        ASSERT_TRUE(QFile::copy(QORVEX_DIST_DIR "/images/appicon.ico", "images/appicon.ico"));
    }
    void TearDown() override { QDir::setCurrent(previous); }

    // A window whose balloons are recorded instead of shown.
    std::unique_ptr<MainWindow> makeWindow(const std::string& system = "Linux",
                                           MainWindowHooks hooks = {}) {
        if (!hooks.showBalloon) {
            hooks.showBalloon = [this](const QString& title, const QString& text,
                                       QSystemTrayIcon::MessageIcon icon, int ms) {
                balloons.push_back(
                    QStringList{title, text, QString::number(icon), QString::number(ms)});
            };
        }
        return std::make_unique<MainWindow>(system, "1.1.0", std::move(hooks));
    }

    QTemporaryDir folder;
    QString previous;
    std::vector<QStringList> balloons;
};

// The menu's entries in order: all of them, or only those the user sees.
inline QStringList menuTexts(const MainWindow& window, bool visibleOnly) {
    QStringList texts;
    for (QAction* action : window.trayMenu()->actions()) {
        if (action->isSeparator())
            texts << "<separator>";
        else if (!visibleOnly || action->isVisible())
            texts << action->text();
    }
    return texts;
}

inline QAction* menuEntry(const MainWindow& window, const QString& text) {
    for (QAction* action : window.trayMenu()->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

// The menu offers exactly one of "显示" and "隐藏", and the one that fits the window.
inline ::testing::AssertionResult menuMatchesWindow(const MainWindow& window) {
    const QStringList visible = menuTexts(window, true);
    const bool offersShow = visible.contains("显示"), offersHide = visible.contains("隐藏");
    if (offersShow == offersHide) {
        return ::testing::AssertionFailure() << "menu offers " << visible.join(",").toStdString();
    }
    if (offersShow != window.isHidden()) {
        return ::testing::AssertionFailure()
               << "menu offers " << visible.join(",").toStdString() << " while the window is "
               << (window.isHidden() ? "hidden" : "shown");
    }
    return ::testing::AssertionSuccess();
}

}  // namespace shell::testing
