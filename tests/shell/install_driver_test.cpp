// The driver installer: started with its switches from the install folder and waited for, or
// reported in a box when it is missing or cannot be started.
#include <QFileInfo>
#include <QPushButton>

#include "tests/shell/window_fixture.h"

namespace shell::testing {
namespace {

// An installer that notes its arguments and working folder, a moment after it starts, so that
// the notes exist only if the window waited for it.
const char kRecordingInstaller[] =
    "#!/bin/sh\n"
    "sleep 0.1\n"
    "printf '%s\\n' \"$@\" > installer-args.txt\n"
    "pwd -P > installer-cwd.txt\n";

class InstallDriverTest : public ShellTest {
  protected:
    void putInstaller(const QByteArray& content, QFile::Permissions permissions) {
        ASSERT_TRUE(QDir().mkpath("drivers"));
        QFile file("drivers/Drivers_Setup.exe");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        ASSERT_TRUE(file.setPermissions(permissions));
    }

    static QString readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(InstallDriverTest, RunsTheInstallerWithItsSwitchesAndWaitsForIt) {
    putInstaller(kRecordingInstaller, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto window = makeWindow("Windows");
    window->showWindow();
    std::string console;
    {
        CapturedStream out(stdout);
        window->findChildren<QPushButton*>().at(1)->click();
        console = out.text();
    }

    EXPECT_EQ(console, "安装驱动\n");
    EXPECT_EQ(readFile("installer-args.txt"),
              "/SILENT\n/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n");
    EXPECT_EQ(readFile("installer-cwd.txt").trimmed(),
              QFileInfo(folder.path()).canonicalFilePath());
}

// From the button and from the menu entry, shown or hidden: the box, silence, and the program
// goes on (a box dismissed while the window is hidden must not end the event loop).
TEST_F(InstallDriverTest, MissingInstallerIsReportedWithoutAConsoleLine) {
    auto window = makeWindow("Windows");
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"button while shown",
         [&] {
             window->showWindow();
             window->findChildren<QPushButton*>().at(1)->click();
         }},
        {"menu while hidden",
         [&] {
             window->hideWindow();
             menuEntry(*window, "安装驱动")->trigger();
         }},
    };
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        BoxCloser closer;
        CapturedStream out(stdout);

        QTimer::singleShot(0, way);
        QTimer::singleShot(200, [] { QApplication::exit(42); });
        EXPECT_EQ(QApplication::exec(), 42);

        EXPECT_EQ(out.text(), "");
        ASSERT_EQ(closer.seen.size(), 1u);
        EXPECT_EQ(closer.seen[0].title, "错误");
        EXPECT_EQ(closer.seen[0].text, "驱动文件未找到，请重新安装软件。");
        EXPECT_EQ(closer.seen[0].parent, window.get());
        EXPECT_TRUE(menuMatchesWindow(*window));
    }
}

TEST_F(InstallDriverTest, InstallerThatCannotStartIsReported) {
    putInstaller(kRecordingInstaller, QFile::ReadOwner | QFile::WriteOwner);
    auto window = makeWindow("Windows");
    BoxCloser closer;
    CapturedStream err(stderr);

    menuEntry(*window, "安装驱动")->trigger();

    ASSERT_EQ(closer.seen.size(), 1u);
    EXPECT_EQ(closer.seen[0].title, "错误");
    EXPECT_EQ(closer.seen[0].text, "驱动安装程序无法启动，请重新安装软件。");
    EXPECT_THAT(err.text(), ::testing::HasSubstr("Drivers_Setup.exe: "));
}

TEST_F(InstallDriverTest, NothingHappensOffWindows) {
    putInstaller(kRecordingInstaller, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto window = makeWindow("Linux");
    BoxCloser closer;
    CapturedStream out(stdout);

    window->onInstallDriver();

    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(closer.seen.empty());
    EXPECT_FALSE(QFileInfo::exists("installer-args.txt"));
}

}  // namespace
}  // namespace shell::testing
