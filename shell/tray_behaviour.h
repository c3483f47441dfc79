// TrayBehaviour: what the tray window does, whatever toolkit draws it.
//
// The texts, which menu entry shows when, what a tray click, a close request, "关于", "安装驱动"
// and "退出" do, live here once; each toolkit's window draws, implements TrayToolkit and forwards
// its events to a TrayBehaviour. Everything runs on the main thread. Relative paths resolve
// against the working directory, which start-up has made the install folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Every text the window, its menu, its boxes and the console show, in UTF-8.
namespace texts {
inline constexpr std::string_view kTitlePrefix = "Qorvex ";
inline constexpr std::string_view kToolTip = "Qorvex";
inline constexpr std::string_view kProduct = "ESP32C3";
inline constexpr std::string_view kInstallDriver = "安装驱动";
inline constexpr std::string_view kShow = "显示";
inline constexpr std::string_view kHide = "隐藏";
inline constexpr std::string_view kAbout = "关于";
inline constexpr std::string_view kExit = "退出";
inline constexpr std::string_view kBalloonTitle = "提示";
inline constexpr std::string_view kBalloonText = "程序已最小化到系统托盘";
inline constexpr std::string_view kErrorTitle = "错误";
inline constexpr std::string_view kIconMissing = "图标文件未找到，请重新安装软件。";
inline constexpr std::string_view kInstallerMissing = "驱动文件未找到，请重新安装软件。";
inline constexpr std::string_view kInstallerFailed = "驱动安装程序无法启动，请重新安装软件。";
inline constexpr std::string_view kAboutTitle = "关于 Qorvex";
inline constexpr std::string_view kAboutText =
    "Qorvex™ 在线编程插件\r\n"
    "支持ESP32系列主控\r\n"
    "Copyright © 2026 Qorvex";
inline constexpr std::string_view kExitLine = "exit";
}  // namespace texts

inline constexpr char kIconFile[] = "images/appicon.ico";
inline constexpr char kInstallerFile[] = "drivers/Drivers_Setup.exe";
inline constexpr int kWindowWidth = 300;
inline constexpr int kWindowHeight = 100;
inline constexpr int kBalloonTimeoutMs = 2000;

// The window title for `version`: "Qorvex 1.1.0".
std::string windowTitle(std::string_view version);
// The product web page that the "ESP32C3" button opens.
std::string productUrl();

enum class Button { Product, InstallDriver };
enum class MenuEntry { Show, Hide, InstallDriver, About, Exit };

// The window's buttons on `system`, left to right.
std::vector<Button> buttonsFor(const std::string& system);
// The tray menu's entries on `system`, top to bottom.
std::vector<MenuEntry> menuEntriesFor(const std::string& system);
std::string_view textOf(Button button);
std::string_view textOf(MenuEntry entry);
// Whether `entry` is visible while the window is hidden (`windowHidden`) or not.
bool entryVisible(MenuEntry entry, bool windowHidden);

// How the user activated the tray icon.
enum class TrayClick { Single, Double, Middle, ContextMenu, Other };

// What a TrayBehaviour asks of the toolkit that draws the window.
class TrayToolkit {
  public:
    virtual ~TrayToolkit() = default;
    // Whether the window is hidden; a minimized window is not.
    virtual bool windowHidden() const = 0;
    // Shows the window in its normal state (restored when minimized), raised and active.
    virtual void presentWindow() = 0;
    virtual void withdrawWindow() = 0;
    virtual void setEntryVisible(MenuEntry entry, bool visible) = 0;
    // A modal box with one OK button, owned by the window; returns when it is dismissed.
    virtual void showBox(std::string_view title, std::string_view text) = 0;
    // A tray balloon with the information icon.
    virtual void showBalloon(std::string_view title, std::string_view text, int timeoutHintMs) = 0;
    // Hands `url` to the desktop's URL opener; its result does not matter.
    virtual void openUrl(const std::string& url) = 0;
    // Tells the event loop to end once control returns to it.
    virtual void quitEventLoop() = 0;
    // Takes the tray icon off the screen at once.
    virtual void hideTrayIcon() = 0;
};

// The points where the behaviour reaches beyond the window that a caller may replace; an empty
// member keeps the real behaviour.
struct TrayHooks {
    // Runs on "退出" once the window and tray icon are gone, just before the process ends;
    // start-up waits here for a running update check.
    std::function<void()> beforeExit;
    // Ends the process with `status`. The real one flushes standard I/O and leaves without
    // static destructors, which the still-running server thread may be using.
    std::function<void(int status)> endProcess;
};

class TrayBehaviour {
  public:
    // `system` is the system name: the driver installer exists only on "Windows".
    TrayBehaviour(TrayToolkit& toolkit, std::string system, TrayHooks hooks = {});

    const std::string& system() const { return system_; }
    bool onWindows() const { return system_ == "Windows"; }
    // Whether the window was hidden at the last menu update.
    bool isHidden() const { return is_hidden; }

    // Creation's one look at the icon file: a missing one is reported in a box. Returns whether
    // it exists.
    bool checkIconFile();
    void showWindow();
    void hideWindow();
    // Records whether the window is hidden and offers "显示" or "隐藏" to match.
    void updateTrayIconMenu();
    // A single click shows a hidden window and hides any other; other clicks do nothing.
    void onTrayIconActivated(TrayClick click);
    // A close request, which the toolkit has refused: hide to the tray and say so.
    void onClose();
    // Opens the product web page.
    void onButton3Click();
    // Runs the driver installer and waits for it (Windows only).
    void onInstallDriver();
    // The About box; a hidden window is shown and hidden once more afterwards.
    void showAboutDialog();
    // Prints "exit", ends the event loop, takes the window and tray icon down, runs
    // TrayHooks::beforeExit and ends the process with status 0. Does not return.
    void exitWindow();

  private:
    TrayToolkit& toolkit_;
    std::string system_;
    TrayHooks hooks_;
    bool is_hidden = false;
};

}  // namespace shell
