#include "shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/child_process.h"
#include "platform/console.h"

namespace shell {
namespace {

const char* const kIconFile = "images/appicon.ico";
const char* const kInstallerFile = "drivers/Drivers_Setup.exe";
const char* const kProductUrl = QORVEX_PRODUCT_URL;

const QString kErrorTitle = QStringLiteral("错误");
const QString kAboutTitle = QStringLiteral("关于 Qorvex");
const QString kAboutText = QStringLiteral(
    "Qorvex™ 在线编程插件\r\n"
    "支持ESP32系列主控\r\n"
    "Copyright © 2026 Qorvex");

// A modal box of the About kind. While it is up the toolkit does not count it as the last
// window: dismissing it while the main window is hidden would otherwise end the event loop.
void showBox(QWidget* parent, const QString& title, const QString& text) {
    const bool quitOnLastWindowClosed = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    QMessageBox::about(parent, title, text);
    QApplication::setQuitOnLastWindowClosed(quitOnLastWindowClosed);
}

void endProcessNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

MainWindow::MainWindow(std::string system, std::string version, MainWindowHooks hooks,
                       QWidget* parent)
    : QMainWindow(parent),
      system(std::move(system)),
      hooks(std::move(hooks)),
      version(QString::fromStdString(version)) {
    if (!this->hooks.endProcess) this->hooks.endProcess = endProcessNow;
    if (!this->hooks.showBalloon) {
        this->hooks.showBalloon = [this](const QString& title, const QString& text,
                                         QSystemTrayIcon::MessageIcon icon, int timeoutHintMs) {
            tray_icon->showMessage(title, text, icon, timeoutHintMs);
        };
    }
    initUI();
    createTrayIcon();
    // Before the first show, so that the window manager sees it from the start.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

MainWindow::~MainWindow() = default;

void MainWindow::initUI() {
    setWindowTitle(QStringLiteral("Qorvex ") + version);
    setFixedSize(300, 100);
    setWindowIcon(QIcon(kIconFile));
    is_hidden = false;

    auto* layout = new QHBoxLayout;
    auto* productButton = new QPushButton(QStringLiteral("ESP32C3"));
    connect(productButton, &QPushButton::clicked, this, &MainWindow::onButton3Click);
    layout->addWidget(productButton);
    if (onWindows()) {
        auto* installButton = new QPushButton(QStringLiteral("安装驱动"));
        connect(installButton, &QPushButton::clicked, this, &MainWindow::onInstallDriver);
        layout->addWidget(installButton);
    }

    auto* central = new QWidget;
    central->setLayout(layout);
    setCentralWidget(central);
    // Close requests reach onClose through closeEvent from here on.
}

void MainWindow::createTrayIcon() {
    setToolTip(QStringLiteral("Qorvex"));
    tray_icon = new QSystemTrayIcon(this);

    if (!QFileInfo::exists(kIconFile)) {
        showBox(this, kErrorTitle, QStringLiteral("图标文件未找到，请重新安装软件。"));
    }
    tray_icon->setIcon(QIcon(kIconFile));
    connect(tray_icon, &QSystemTrayIcon::activated, this, &MainWindow::onTrayIconActivated);

    tray_menu = std::make_unique<QMenu>();
    auto addEntry = [this](const QString& text, void (MainWindow::*handler)()) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, this, handler);
        tray_menu->addAction(action);
        return action;
    };
    showAction = addEntry(QStringLiteral("显示"), &MainWindow::showWindow);
    hideAction = addEntry(QStringLiteral("隐藏"), &MainWindow::hideWindow);
    if (onWindows()) {
        installDriverAction = addEntry(QStringLiteral("安装驱动"), &MainWindow::onInstallDriver);
    }
    aboutAction = addEntry(QStringLiteral("关于"), &MainWindow::showAboutDialog);
    exitAction = addEntry(QStringLiteral("退出"), &MainWindow::exitWindow);

    tray_icon->setContextMenu(tray_menu.get());
    tray_icon->show();
}

void MainWindow::showWindow() {
    // A minimized window counts as shown but cannot be seen: bring it back whole.
    showNormal();
    raise();
    activateWindow();
    updateTrayIconMenu();
}

void MainWindow::hideWindow() {
    hide();
    updateTrayIconMenu();
}

void MainWindow::updateTrayIconMenu() {
    is_hidden = isHidden();
    showAction->setVisible(is_hidden);
    hideAction->setVisible(!is_hidden);
}

void MainWindow::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    if (isHidden()) {
        showWindow();
    } else {
        hideWindow();
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    onClose(event);
}

void MainWindow::onClose(QCloseEvent* event) {
    event->ignore();
    hideWindow();
    hooks.showBalloon(QStringLiteral("提示"), QStringLiteral("程序已最小化到系统托盘"),
                      QSystemTrayIcon::Information, 2000);
}

void MainWindow::onButton3Click() {
    QDesktopServices::openUrl(QUrl(QString(kProductUrl)));
}

void MainWindow::onInstallDriver() {
    if (!onWindows()) return;
    if (!QFileInfo::exists(kInstallerFile)) {
        showBox(this, kErrorTitle, QStringLiteral("驱动文件未找到，请重新安装软件。"));
        return;
    }
    platform::printLine("安装驱动");
    // Output is not redirected, and the child inherits the install folder as its directory.
    // The full path keeps the system from looking for the file beside the program instead.
    const QString program =
        QDir::toNativeSeparators(QDir::current().absoluteFilePath(kInstallerFile));
    platform::SpawnOptions options;
    options.argv = {program.toStdString(), "/SILENT", "/VERYSILENT", "/SUPPRESSMSGBOXES",
                    "/NORESTART"};
    try {
        platform::ChildProcess::spawn(options).wait();
    } catch (const std::exception& error) {
        platform::printErrorLine(std::string(kInstallerFile) + ": " + error.what());
        showBox(this, kErrorTitle, QStringLiteral("驱动安装程序无法启动，请重新安装软件。"));
    }
}

void MainWindow::showAboutDialog() {
    showBox(this, kAboutTitle, kAboutText);
    if (isHidden()) {
        showWindow();
        hideWindow();
    }
}

void MainWindow::exitWindow() {
    platform::printLine("exit");
    QApplication::quit();
    // Off the screen before the wait for the update check, which may take long; by hand, since
    // a process that ends at once leaves a dead icon in the Windows tray.
    hide();
    tray_icon->hide();
    if (hooks.beforeExit) hooks.beforeExit();
    hooks.endProcess(0);
}

}  // namespace shell
