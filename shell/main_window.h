// MainWindow: the small always-on-top window and the tray icon with its menu, drawn with Qt.
//
// Everything here runs on the main thread. What the window does is TrayBehaviour's; this class
// draws it and forwards Qt's signals there.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

#include "shell/tray_behaviour.h"

class QAction;
class QCloseEvent;
class QMenu;

namespace shell {

// The points where the window reaches beyond itself that a caller may replace; an empty member
// keeps the real behaviour.
struct MainWindowHooks {
    // Runs on Exit once the window and tray icon are gone, just before the process ends;
    // start-up waits here for a running update check.
    std::function<void()> beforeExit;
    // Ends the process with `status`. The real one flushes standard I/O and leaves without
    // static destructors, which the still-running server thread may be using.
    std::function<void(int status)> endProcess;
    // Shows a tray balloon; the real one is QSystemTrayIcon::showMessage.
    std::function<void(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                       int timeoutHintMs)>
        showBalloon;
};

class MainWindow : public QMainWindow, private TrayToolkit {
    Q_OBJECT

  public:
    // Builds the window (hidden) and shows the tray icon. `system` is the system name: the
    // driver installer's button and menu entry exist only when it is "Windows". Needs a
    // QApplication; a missing icon file is reported in a modal box before this returns.
    MainWindow(std::string system, std::string version, MainWindowHooks hooks = {},
               QWidget* parent = nullptr);
    ~MainWindow() override;

    QSystemTrayIcon* trayIcon() const { return tray_icon; }
    QMenu* trayMenu() const { return tray_menu.get(); }

  public slots:
    // Shows the window in its normal state, raised and active, even when it was minimized.
    void showWindow();
    void hideWindow();
    // Records whether the window is hidden and offers "显示" or "隐藏" to match.
    void updateTrayIconMenu();
    void onTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    // Every close request: refused; the window hides to the tray and a balloon says so.
    void onClose(QCloseEvent* event);
    // Opens the product web page in the default browser.
    void onButton3Click();
    // Runs the driver installer and waits for it (Windows only).
    void onInstallDriver();
    void showAboutDialog();
    // Prints "exit", quits the application, takes the window and tray icon down, runs
    // MainWindowHooks::beforeExit and ends the process with status 0.
    void exitWindow();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void initUI();
    void createTrayIcon();
    QAction* actionOf(MenuEntry entry) const;

    // TrayToolkit
    bool windowHidden() const override;
    void presentWindow() override;
    void withdrawWindow() override;
    void setEntryVisible(MenuEntry entry, bool visible) override;
    void showBox(std::string_view title, std::string_view text) override;
    void showBalloon(std::string_view title, std::string_view text, int timeoutHintMs) override;
    void openUrl(const std::string& url) override;
    void quitEventLoop() override;
    void hideTrayIcon() override;

    MainWindowHooks hooks;
    TrayBehaviour behaviour;

    QString version;
    QSystemTrayIcon* tray_icon = nullptr;
    QAction* showAction = nullptr;
    QAction* hideAction = nullptr;
    QAction* installDriverAction = nullptr;  // Windows only
    QAction* aboutAction = nullptr;
    QAction* exitAction = nullptr;
    // Created without a parent for the tray icon; it must live as long as the icon.
    std::unique_ptr<QMenu> tray_menu;
};

}  // namespace shell
