/*
 * Draws the tray window with Qt widgets and passes every Qt signal on to a TrayBehaviour. It also
 * implements TrayToolkit, so that behaviour can act back on the widgets. The constructor first
 * stores the hooks, then builds the behaviour from them, the buttons and the tray icon with its
 * menu. The QAction pointers saved while the menu is built are what let the behaviour show or hide
 * single entries later. Close requests are refused here and handed to the behaviour, which hides
 * the window to the tray.
 */
#include "shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QWidget>
#include <utility>

namespace shell {
namespace {

// The length is passed explicitly, so the view needs no terminator; every text in texts is UTF-8.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// TrayHooks has only these two members, so showBalloon stays with the window and is used through
// its showBalloon override.
TrayHooks trayHooks(const MainWindowHooks& hooks) {
    TrayHooks tray;
    tray.beforeExit = hooks.beforeExit;
    tray.endProcess = hooks.endProcess;
    return tray;
}

}  // namespace

// Members are built in declaration order: hooks, then behaviour, then version. The parameter
// `hooks` shadows the member and has already been moved from, so behaviour must read this->hooks.
MainWindow::MainWindow(std::string system, std::string version, MainWindowHooks hooks,
                       QWidget* parent)
    : QMainWindow(parent),
      hooks(std::move(hooks)),
      behaviour(*this, std::move(system), trayHooks(this->hooks)),
      version(QString::fromStdString(version)) {
    if (!this->hooks.showBalloon) {
        // The lambda reads tray_icon when it is called, not when it is made, so it uses the icon
        // that createTrayIcon creates below.
        this->hooks.showBalloon = [this](const QString& title, const QString& text,
                                         QSystemTrayIcon::MessageIcon icon, int timeoutHintMs) {
            tray_icon->showMessage(title, text, icon, timeoutHintMs);
        };
    }
    initUI();
    // checkIconFile, called inside createTrayIcon, may show a modal box owned by this window, so
    // the window must be built by then.
    createTrayIcon();
    // Before the first show, so that the window manager sees it from the start.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
}

MainWindow::~MainWindow() = default;

void MainWindow::initUI() {
    setWindowTitle(qs(shell::windowTitle(version.toStdString())));
    setFixedSize(kWindowWidth, kWindowHeight);
    setWindowIcon(QIcon(kIconFile));

    auto* layout = new QHBoxLayout;
    for (Button button : buttonsFor(behaviour.system())) {
        auto* pushButton = new QPushButton(qs(textOf(button)));
        if (button == Button::Product) {
            // Product opens the web page, and every other button runs the driver installer.
            connect(pushButton, &QPushButton::clicked, this, &MainWindow::onButton3Click);
        } else {
            connect(pushButton, &QPushButton::clicked, this, &MainWindow::onInstallDriver);
        }
        layout->addWidget(pushButton);
    }

    auto* central = new QWidget;
    central->setLayout(layout);
    // setCentralWidget takes ownership of the widget, and with it the layout and the buttons.
    setCentralWidget(central);
    // Close requests reach onClose through closeEvent from here on.
}

void MainWindow::createTrayIcon() {
    setToolTip(qs(texts::kToolTip));
    tray_icon = new QSystemTrayIcon(this);

    // A missing icon is reported in a box, but creation carries on and sets the icon from the path
    // anyway.
    behaviour.checkIconFile();
    tray_icon->setIcon(QIcon(kIconFile));
    connect(tray_icon, &QSystemTrayIcon::activated, this, &MainWindow::onTrayIconActivated);

    // setContextMenu does not take ownership of the menu, so the unique_ptr keeps it alive.
    tray_menu = std::make_unique<QMenu>();
    for (MenuEntry entry : menuEntriesFor(behaviour.system())) {
        auto* action = new QAction(qs(textOf(entry)), this);
        tray_menu->addAction(action);
        // Each action pointer is saved for actionOf. Entries left out on this system, such as
        // InstallDriver off Windows, stay nullptr.
        switch (entry) {
            case MenuEntry::Show:
                showAction = action;
                connect(action, &QAction::triggered, this, &MainWindow::showWindow);
                break;
            case MenuEntry::Hide:
                hideAction = action;
                connect(action, &QAction::triggered, this, &MainWindow::hideWindow);
                break;
            case MenuEntry::InstallDriver:
                installDriverAction = action;
                connect(action, &QAction::triggered, this, &MainWindow::onInstallDriver);
                break;
            case MenuEntry::About:
                aboutAction = action;
                connect(action, &QAction::triggered, this, &MainWindow::showAboutDialog);
                break;
            case MenuEntry::Exit:
                exitAction = action;
                connect(action, &QAction::triggered, this, &MainWindow::exitWindow);
                break;
        }
    }

    tray_icon->setContextMenu(tray_menu.get());
    tray_icon->show();
}

QAction* MainWindow::actionOf(MenuEntry entry) const {
    switch (entry) {
        case MenuEntry::Show:
            return showAction;
        case MenuEntry::Hide:
            return hideAction;
        case MenuEntry::InstallDriver:
            return installDriverAction;
        case MenuEntry::About:
            return aboutAction;
        case MenuEntry::Exit:
            return exitAction;
    }
    // This line is reached only for a value outside the enum.
    return nullptr;
}

void MainWindow::showWindow() {
    behaviour.showWindow();
}

void MainWindow::hideWindow() {
    behaviour.hideWindow();
}

void MainWindow::updateTrayIconMenu() {
    behaviour.updateTrayIconMenu();
}

void MainWindow::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        // Only Trigger, a single click, maps to TrayClick::Single, which is the only click the
        // behaviour acts on.
        case QSystemTrayIcon::Trigger:
            return behaviour.onTrayIconActivated(TrayClick::Single);
        case QSystemTrayIcon::DoubleClick:
            return behaviour.onTrayIconActivated(TrayClick::Double);
        case QSystemTrayIcon::MiddleClick:
            return behaviour.onTrayIconActivated(TrayClick::Middle);
        case QSystemTrayIcon::Context:
            return behaviour.onTrayIconActivated(TrayClick::ContextMenu);
        default:
            return behaviour.onTrayIconActivated(TrayClick::Other);
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    onClose(event);
}

void MainWindow::onClose(QCloseEvent* event) {
    // An accepted close event would close the window; ignoring it keeps the window open, so the
    // behaviour can hide it instead.
    event->ignore();
    behaviour.onClose();
}

void MainWindow::onButton3Click() {
    behaviour.onButton3Click();
}

void MainWindow::onInstallDriver() {
    behaviour.onInstallDriver();
}

void MainWindow::showAboutDialog() {
    behaviour.showAboutDialog();
}

void MainWindow::exitWindow() {
    behaviour.exitWindow();
}

bool MainWindow::windowHidden() const {
    return isHidden();
}

void MainWindow::presentWindow() {
    // showNormal restores a minimized window. raise and activateWindow then bring it to the front
    // with focus.
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::withdrawWindow() {
    hide();
}

void MainWindow::setEntryVisible(MenuEntry entry, bool visible) {
    // Entries never created on this system have no action and are skipped.
    if (QAction* action = actionOf(entry)) action->setVisible(visible);
}

// While the box is up the toolkit does not count it as the last window: dismissing it while the
// main window is hidden would otherwise end the event loop.
void MainWindow::showBox(std::string_view title, std::string_view text) {
    // The previous setting is saved and restored rather than forced back to true.
    const bool quitOnLastWindowClosed = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    QMessageBox::about(this, qs(title), qs(text));
    QApplication::setQuitOnLastWindowClosed(quitOnLastWindowClosed);
}

void MainWindow::showBalloon(std::string_view title, std::string_view text, int timeoutHintMs) {
    // This calls the caller's hook, or the default set in the constructor that calls
    // QSystemTrayIcon::showMessage.
    hooks.showBalloon(qs(title), qs(text), QSystemTrayIcon::Information, timeoutHintMs);
}

void MainWindow::openUrl(const std::string& url) {
    QDesktopServices::openUrl(QUrl(qs(url)));
}

void MainWindow::quitEventLoop() {
    // quit only asks the loop to end, and exec returns once control is back in the loop.
    // exitWindow keeps running after this call.
    QApplication::quit();
}

void MainWindow::hideTrayIcon() {
    tray_icon->hide();
}

}  // namespace shell
