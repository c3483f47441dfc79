/*
 * Implements TrayWindow on Win32 through one State object, which owns the window, buttons,
 * tooltip, popup menu, font and icons, and also serves as the TrayToolkit that TrayBehaviour
 * drives. The constructor runs initUI and then createTrayIcon. windowProc stores the State pointer
 * on WM_NCCREATE and sends later messages to handle. Tray clicks, menu commands and button
 * commands become TrayBehaviour calls. TrayBehaviour calls back through the toolkit overrides to
 * show or hide the window, change menu entries, show boxes and balloons, and end the loop. The
 * destructor removes the tray icon before it destroys the window and the remaining handles.
 */
#include "shell/tray_window_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cwchar>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/win32_text.h"

namespace shell {
namespace {

// initUI registers this class name once per module and reuses it later when GetClassInfoExW finds
// it already registered.
const wchar_t kWindowClass[] = L"QorvexTrayWindow";
// Menu entry ids start at 100 and button ids at 200, so commandOf(entry) is 100 plus the enum
// value; the two ranges stay apart while there are fewer than 100 entries.
constexpr UINT kFirstEntryCommand = 100;
constexpr UINT kFirstButtonCommand = 200;
// At 96 DPI: the margins and spacing of Qt's default box layout, a standard push button's height.
constexpr int kMargin = 11;
constexpr int kSpacing = 6;
constexpr int kButtonHeight = 23;

// GetLastError must be read here, directly after the failing call, before another API call can
// overwrite the error code.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

std::wstring wide(std::string_view text) {
    return platform::widen(std::string(text));
}

// Copies `text` into a fixed field of NOTIFYICONDATAW, cut short if it must be.
template <std::size_t N>
void copyField(wchar_t (&field)[N], const std::wstring& text) {
    // wcsncpy copies at most N-1 characters and zero-fills the rest of a shorter text; the next
    // line ends the string when the text filled the field, so a 100-character title in a
    // 64-character field keeps its first 63.
    std::wcsncpy(field, text.c_str(), N - 1);
    field[N - 1] = L'\0';
}

// Loads kIconFile from disk at size by size pixels and returns null if it cannot be loaded; the
// caller owns the handle and destroys it.
HICON loadIconFile(int size) {
    const std::wstring path = std::filesystem::path(kIconFile).make_preferred().wstring();
    return static_cast<HICON>(
        LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
}

}  // namespace

// The member `behaviour` is declared before `version`, so it is built first, with this State as
// its toolkit.
struct TrayWindow::State : TrayToolkit {
    State(std::string system, std::string version, TrayHooks hooks)
        : behaviour(*this, std::move(system), std::move(hooks)), version(std::move(version)) {}
    ~State() override;

    TrayBehaviour behaviour;
    std::string version;
    HWND hwnd = nullptr;
    HWND tooltip = nullptr;
    std::vector<HWND> buttons;
    HMENU menu = nullptr;
    // An entry missing from this map is shown; only an explicit false hides it.
    std::map<MenuEntry, bool> entryShown;
    HFONT font = nullptr;
    HICON bigIcon = nullptr, smallIcon = nullptr, trayIcon = nullptr;
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    bool iconShown = false;
    // Set by a double click so that the button release that follows it is not reported as a single
    // click.
    bool afterDoubleClick = false;
    // Registered at run time, so handle compares against it in the default branch and cannot use
    // it as a case label.
    UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

    void initUI();
    void createTrayIcon();
    void applyDpi(UINT newDpi);
    void layOut();
    void rebuildMenu();
    void addTrayIcon();
    NOTIFYICONDATAW iconData() const;
    void onTrayMessage(UINT mouseMessage);
    void showContextMenu();
    void onCommand(UINT id);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    // TrayToolkit
    bool windowHidden() const override { return !IsWindowVisible(hwnd); }
    void presentWindow() override;
    void withdrawWindow() override { ShowWindow(hwnd, SW_HIDE); }
    void setEntryVisible(MenuEntry entry, bool visible) override;
    void showBox(std::string_view title, std::string_view text) override;
    void showBalloon(std::string_view title, std::string_view text, int timeoutHintMs) override;
    void openUrl(const std::string& url) override;
    void quitEventLoop() override { PostQuitMessage(0); }
    void hideTrayIcon() override;
};

// The icon is removed while hwnd still exists, because its identity is that window; DestroyWindow
// also destroys the child buttons and the owned tooltip before the font they used is deleted.
TrayWindow::State::~State() {
    hideTrayIcon();
    if (hwnd) DestroyWindow(hwnd);
    if (menu) DestroyMenu(menu);
    if (font) DeleteObject(font);
    for (HICON icon : {bigIcon, smallIcon, trayIcon})
        if (icon) DestroyIcon(icon);
}

void TrayWindow::State::initUI() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    // Registering the class a second time would fail, so registration happens only when the lookup
    // fails.
    if (!GetClassInfoExW(instance, kWindowClass, &windowClass)) {
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = instance;
        windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        // Win32 accepts a system colour index plus one in place of a brush handle.
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = kWindowClass;
        if (!RegisterClassExW(&windowClass)) fail("RegisterClassExW");
    }
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    // A title bar with its buttons, no frame to resize by and no maximize box: a fixed window.
    // Always on top from the start, before it is first shown.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // Passing this as the creation parameter lets windowProc bind the State during creation; the
    // size given here is the 96-DPI one, which applyDpi scales afterwards.
    hwnd = CreateWindowExW(WS_EX_TOPMOST, kWindowClass, wide(windowTitle(version)).c_str(), style,
                           CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr,
                           nullptr, instance, this);
    if (!hwnd) fail("CreateWindowExW");

    for (Button button : buttonsFor(behaviour.system())) {
        // Each button's control id is commandOf(button), which is how onCommand recognises its
        // WM_COMMAND.
        HWND control = CreateWindowExW(
            0, L"BUTTON", wide(textOf(button)).c_str(),
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, hwnd,
            reinterpret_cast<HMENU>(static_cast<UINT_PTR>(commandOf(button))), instance, nullptr);
        if (!control) fail("CreateWindowExW(BUTTON)");
        buttons.push_back(control);
    }
    // This runs after the buttons exist, so the font and the layout reach them.
    applyDpi(GetDpiForWindow(hwnd));

    // Centred on the work area of the screen the window starts on.
    RECT frame, area;
    GetWindowRect(hwnd, &frame);
    MONITORINFO monitor{sizeof monitor, {}, {}, 0};
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
    area = monitor.rcWork;
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    // For example, a work area 1920 wide starting at 0 and a window 400 wide give a left edge of
    // 760.
    SetWindowPos(hwnd, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

    // No existence check here: a missing file leaves the window without an icon.
    const int big = GetSystemMetricsForDpi(SM_CXICON, dpi);
    const int small = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    bigIcon = loadIconFile(big);
    smallIcon = loadIconFile(small);
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
}

// Needs hwnd, buttons and dpi, so it must follow initUI.
void TrayWindow::State::createTrayIcon() {
    // The window's tooltip, over its buttons too; the tray icon gets none.
    tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
    if (tooltip) {
        std::wstring tip = wide(texts::kToolTip);
        std::vector<HWND> tools = buttons;
        tools.push_back(hwnd);
        for (HWND tool : tools) {
            TOOLINFOW info{};
            info.cbSize = sizeof info;
            // TTF_IDISHWND makes uId the tool's window handle, and TTF_SUBCLASS lets the tooltip
            // watch that window's mouse messages without relaying them.
            info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
            info.hwnd = hwnd;
            info.uId = reinterpret_cast<UINT_PTR>(tool);
            info.lpszText = tip.data();
            SendMessageW(tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
        }
    }

    // Per the header, a missing icon file is reported here in a modal box, before the tray icon is
    // added.
    behaviour.checkIconFile();
    const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    trayIcon = loadIconFile(size);

    // The menu is created once; rebuildMenu empties and refills this same handle, so trayMenu()
    // stays valid.
    menu = CreatePopupMenu();
    if (!menu) fail("CreatePopupMenu");
    rebuildMenu();
    addTrayIcon();
}

void TrayWindow::State::applyDpi(UINT newDpi) {
    // A DPI of zero falls back to 96.
    dpi = newDpi ? newDpi : USER_DEFAULT_SCREEN_DPI;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    HFONT newFont = nullptr;
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi))
        newFont = CreateFontIndirectW(&metrics.lfMessageFont);
    // The buttons switch to the new font before the old one is deleted, so they never hold a
    // deleted font; if the metrics call fails, they get a null font and fall back to the system
    // font.
    for (HWND button : buttons)
        SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(newFont), FALSE);
    if (font) DeleteObject(font);
    font = newFont;

    // Scales the client size, for example to one and a half times at 144 DPI;
    // AdjustWindowRectExForDpi then adds the caption and border so the client area gets exactly
    // that size.
    RECT frame{0, 0, MulDiv(kWindowWidth, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
               MulDiv(kWindowHeight, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
    SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    layOut();
}

// The buttons side by side, equally wide, vertically centred.
void TrayWindow::State::layOut() {
    // Returning here also avoids dividing by a count of zero.
    if (buttons.empty()) return;
    RECT client;
    GetClientRect(hwnd, &client);
    auto scaled = [this](int value) {
        return MulDiv(value, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
    };
    const int count = static_cast<int>(buttons.size());
    // At 96 DPI with a client width of 400 and three buttons, each is (400-22-12)/3 = 122 wide,
    // placed at 11, 139 and 267, which leaves 11 pixels on the right.
    const int width = (client.right - 2 * scaled(kMargin) - (count - 1) * scaled(kSpacing)) / count;
    const int height = scaled(kButtonHeight);
    const int top = (client.bottom - height) / 2;
    for (int i = 0; i < count; ++i) {
        MoveWindow(buttons[static_cast<std::size_t>(i)],
                   scaled(kMargin) + i * (width + scaled(kSpacing)), top, width, height, TRUE);
    }
}

void TrayWindow::State::rebuildMenu() {
    while (GetMenuItemCount(menu) > 0) DeleteMenu(menu, 0, MF_BYPOSITION);
    for (MenuEntry entry : menuEntriesFor(behaviour.system())) {
        auto shown = entryShown.find(entry);
        if (shown != entryShown.end() && !shown->second) continue;
        AppendMenuW(menu, MF_STRING, commandOf(entry), wide(textOf(entry)).c_str());
    }
}

// Fills only the fields that identify the icon; each caller adds the flags for whatever it
// changes.
NOTIFYICONDATAW TrayWindow::State::iconData() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = kTrayIconId;
    return data;
}

// Also after the taskbar restarted, which forgets every icon.
void TrayWindow::State::addTrayIcon() {
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_MESSAGE | NIF_ICON;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = trayIcon;
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
        platform::printErrorLine(
            "The tray icon could not be added; it comes when the taskbar does");
    }
    // Set even when NIM_ADD fails, so the TaskbarCreated branch in handle still adds the icon once
    // the taskbar appears.
    iconShown = true;
}

void TrayWindow::State::hideTrayIcon() {
    // This guard makes the call repeatable, which matters because the destructor calls it even
    // when the icon is already hidden.
    if (!iconShown) return;
    NOTIFYICONDATAW data = iconData();
    Shell_NotifyIconW(NIM_DELETE, &data);
    iconShown = false;
}

void TrayWindow::State::presentWindow() {
    // Restores a minimized window as well.
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    BringWindowToTop(hwnd);
}

void TrayWindow::State::setEntryVisible(MenuEntry entry, bool visible) {
    // The choice is remembered so that later rebuilds keep it.
    entryShown[entry] = visible;
    rebuildMenu();
}

void TrayWindow::State::showBox(std::string_view title, std::string_view text) {
    const std::wstring wideTitle = wide(title), wideText = wide(text);
    MSGBOXPARAMSW box{};
    box.cbSize = sizeof box;
    box.hwndOwner = hwnd;
    box.hInstance = GetModuleHandleW(nullptr);
    box.lpszText = wideText.c_str();
    box.lpszCaption = wideTitle.c_str();
    // The program's own icon, as an About box shows it, when the program carries one.
    box.dwStyle = MB_OK;
    // MB_USERICON is used only when the executable carries a group icon with id 1; otherwise the
    // box shows no icon.
    if (FindResourceW(box.hInstance, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14))) {  // RT_GROUP_ICON
        box.dwStyle |= MB_USERICON;
        box.lpszIcon = MAKEINTRESOURCEW(1);
    }
    MessageBoxIndirectW(&box);
}

void TrayWindow::State::showBalloon(std::string_view title, std::string_view text,
                                    int timeoutHintMs) {
    // A balloon needs the tray icon, so it is dropped while the icon is hidden.
    if (!iconShown) return;
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_INFO;
    copyField(data.szInfoTitle, wide(title));
    copyField(data.szInfo, wide(text));
    data.dwInfoFlags = NIIF_INFO;
    data.uTimeout = static_cast<UINT>(timeoutHintMs);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayWindow::State::openUrl(const std::string& url) {
    // Asks the shell to open the URL with its default handler; the result is not checked.
    ShellExecuteW(hwnd, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Without NIM_SETVERSION the icon reports plain mouse messages. The second release of a double
// click is not another single click.
void TrayWindow::State::onTrayMessage(UINT mouseMessage) {
    // For a double click, the first release reports Single, WM_LBUTTONDBLCLK reports Double, and
    // the second release is swallowed through afterDoubleClick.
    switch (mouseMessage) {
        case WM_LBUTTONUP:
            if (std::exchange(afterDoubleClick, false)) return;
            return behaviour.onTrayIconActivated(TrayClick::Single);
        case WM_LBUTTONDBLCLK:
            afterDoubleClick = true;
            return behaviour.onTrayIconActivated(TrayClick::Double);
        case WM_MBUTTONUP:
            return behaviour.onTrayIconActivated(TrayClick::Middle);
        case WM_RBUTTONUP:
            // Behaviour is told before the menu appears, so entries it changes already show.
            behaviour.onTrayIconActivated(TrayClick::ContextMenu);
            return showContextMenu();
        default:
            return;
    }
}

void TrayWindow::State::showContextMenu() {
    POINT at;
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    // A nonzero SM_MENUDROPALIGNMENT means menus are right-aligned to their anchor;
    // TPM_BOTTOMALIGN opens the menu above the cursor.
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, hwnd, nullptr);
    // The posted message makes the window process a message after the menu closes, which the
    // documented use of TrackPopupMenu requires for tray menus.
    PostMessageW(hwnd, WM_NULL, 0, 0);
}

void TrayWindow::State::onCommand(UINT id) {
    if (id == commandOf(MenuEntry::Show)) return behaviour.showWindow();
    if (id == commandOf(MenuEntry::Hide)) return behaviour.hideWindow();
    if (id == commandOf(MenuEntry::About)) return behaviour.showAboutDialog();
    if (id == commandOf(MenuEntry::Exit)) return behaviour.exitWindow();
    // Installing the driver is reachable from both the menu entry and the button; any unknown id
    // is ignored.
    if (id == commandOf(MenuEntry::InstallDriver) || id == commandOf(Button::InstallDriver))
        return behaviour.onInstallDriver();
    if (id == commandOf(Button::Product)) return behaviour.onButton3Click();
}

LRESULT TrayWindow::State::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kTrayMessage:
            // In this plain mode, wParam carries the icon id and lParam carries the mouse message.
            if (wParam == kTrayIconId) onTrayMessage(static_cast<UINT>(lParam));
            return 0;
        case WM_COMMAND:
            onCommand(LOWORD(wParam));
            return 0;
        case WM_CLOSE:
            // Refused: the window only hides to the tray.
            behaviour.onClose();
            return 0;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            // HIWORD of wParam is the new DPI; applyDpi sets the size, so only the suggested
            // position is taken from the rectangle.
            applyDpi(HIWORD(wParam));
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        default:
            // The taskbar forgets icons when it restarts, so the icon is added again, but only if
            // it is meant to be shown.
            if (message == taskbarCreated && iconShown) {
                addTrayIcon();
                return 0;
            }
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT CALLBACK TrayWindow::State::windowProc(HWND hwnd, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
    // WM_NCCREATE carries the creation parameters, so the State pointer is stored and hwnd set
    // here.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* self = static_cast<State*>(create->lpCreateParams);
        self->hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages that arrive before WM_NCCREATE have no State yet and get default handling.
    if (!self || message == WM_NCCREATE) return DefWindowProcW(hwnd, message, wParam, lParam);
    // Nothing may unwind through the system's frames: a failed handler is reported and the
    // window goes on.
    try {
        return self->handle(message, wParam, lParam);
    } catch (const std::exception& error) {
        platform::printErrorLine(std::string("Tray window: ") + error.what());
        return 0;
    }
}

TrayWindow::TrayWindow(std::string system, std::string version, TrayHooks hooks)
    : state_(std::make_unique<State>(std::move(system), std::move(version), std::move(hooks))) {
    // createTrayIcon depends on the window, buttons and DPI that initUI sets up.
    state_->initUI();
    state_->createTrayIcon();
}

TrayWindow::~TrayWindow() = default;

HWND TrayWindow::window() const {
    return state_->hwnd;
}

HMENU TrayWindow::trayMenu() const {
    return state_->menu;
}

UINT TrayWindow::commandOf(MenuEntry entry) {
    // For example, an entry with enum value 2 gets id 102.
    return kFirstEntryCommand + static_cast<UINT>(entry);
}

UINT TrayWindow::commandOf(Button button) {
    return kFirstButtonCommand + static_cast<UINT>(button);
}

TrayBehaviour& TrayWindow::behaviour() {
    return state_->behaviour;
}

int TrayWindow::runMessageLoop() {
    MSG message;
    BOOL got;
    // GetMessageW returns 0 for WM_QUIT and -1 on error, so the loop continues only on positive
    // values.
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        // Tab and the keyboard between the buttons.
        if (IsDialogMessageW(state_->hwnd, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (got < 0) fail("GetMessageW");
    // WM_QUIT carries the code given to PostQuitMessage, which quitEventLoop sets to 0.
    return static_cast<int>(message.wParam);
}

}  // namespace shell
