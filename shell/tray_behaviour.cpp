/*
 * Holds the toolkit-independent tray logic. Free functions pick the title, buttons, menu entries
 * and texts from the system name. TrayBehaviour turns each user event into calls on the
 * TrayToolkit it was given. Every show or hide is followed by updateTrayIconMenu, which reads the
 * toolkit's real hidden state and switches the Show and Hide entries to match. Exit takes the
 * window and icon down, runs the caller's hook, and ends the process through endProcess.
 */
#include "shell/tray_behaviour.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>

#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/file_io.h"

namespace shell {
namespace {

// fflush(nullptr) flushes every output stream, and _Exit then ends the process without atexit
// handlers or static destructors.
void endProcessNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

std::string windowTitle(std::string_view version) {
    return std::string(texts::kTitlePrefix) + std::string(version);
}

std::string productUrl() {
    return QORVEX_PRODUCT_URL;
}

std::vector<Button> buttonsFor(const std::string& system) {
    // The comparison is exact: only "Windows" gets the installer button, so "windows" or "Linux"
    // get Product alone.
    if (system == "Windows") return {Button::Product, Button::InstallDriver};
    return {Button::Product};
}

std::vector<MenuEntry> menuEntriesFor(const std::string& system) {
    if (system == "Windows") {
        return {MenuEntry::Show, MenuEntry::Hide, MenuEntry::InstallDriver, MenuEntry::About,
                MenuEntry::Exit};
    }
    return {MenuEntry::Show, MenuEntry::Hide, MenuEntry::About, MenuEntry::Exit};
}

std::string_view textOf(Button button) {
    switch (button) {
        case Button::Product:
            return texts::kProduct;
        case Button::InstallDriver:
            return texts::kInstallDriver;
    }
    // This line is reached only for a value outside the enum, and it yields an empty text.
    return {};
}

std::string_view textOf(MenuEntry entry) {
    switch (entry) {
        case MenuEntry::Show:
            return texts::kShow;
        case MenuEntry::Hide:
            return texts::kHide;
        case MenuEntry::InstallDriver:
            return texts::kInstallDriver;
        case MenuEntry::About:
            return texts::kAbout;
        case MenuEntry::Exit:
            return texts::kExit;
    }
    return {};
}

// For example, with the window hidden, Show is true and Hide is false; About, InstallDriver and
// Exit are always true.
bool entryVisible(MenuEntry entry, bool windowHidden) {
    if (entry == MenuEntry::Show) return windowHidden;
    if (entry == MenuEntry::Hide) return !windowHidden;
    return true;
}

TrayBehaviour::TrayBehaviour(TrayToolkit& toolkit, std::string system, TrayHooks hooks)
    : toolkit_(toolkit), system_(std::move(system)), hooks_(std::move(hooks)) {
    // An empty endProcess hook is replaced with endProcessNow, so exitWindow can always call it.
    if (!hooks_.endProcess) hooks_.endProcess = endProcessNow;
}

bool TrayBehaviour::checkIconFile() {
    // The relative path resolves against the working directory.
    if (std::filesystem::exists(kIconFile)) return true;
    toolkit_.showBox(texts::kErrorTitle, texts::kIconMissing);
    return false;
}

void TrayBehaviour::showWindow() {
    toolkit_.presentWindow();
    updateTrayIconMenu();
}

void TrayBehaviour::hideWindow() {
    toolkit_.withdrawWindow();
    updateTrayIconMenu();
}

void TrayBehaviour::updateTrayIconMenu() {
    // is_hidden is only a record for isHidden(); the toolkit's own state decides which entries are
    // shown.
    is_hidden = toolkit_.windowHidden();
    toolkit_.setEntryVisible(MenuEntry::Show, entryVisible(MenuEntry::Show, is_hidden));
    toolkit_.setEntryVisible(MenuEntry::Hide, entryVisible(MenuEntry::Hide, is_hidden));
}

void TrayBehaviour::onTrayIconActivated(TrayClick click) {
    if (click != TrayClick::Single) return;
    // This asks the toolkit rather than using is_hidden, which may be stale.
    if (toolkit_.windowHidden()) {
        showWindow();
    } else {
        hideWindow();
    }
}

void TrayBehaviour::onClose() {
    hideWindow();
    toolkit_.showBalloon(texts::kBalloonTitle, texts::kBalloonText, kBalloonTimeoutMs);
}

void TrayBehaviour::onButton3Click() {
    toolkit_.openUrl(productUrl());
}

void TrayBehaviour::onInstallDriver() {
    // This guard also covers callers that reach this method without the Windows-only button or
    // menu entry.
    if (!onWindows()) return;
    if (!std::filesystem::exists(kInstallerFile)) {
        toolkit_.showBox(texts::kErrorTitle, texts::kInstallerMissing);
        return;
    }
    platform::printLine(texts::kInstallDriver);
    // Output is not redirected, and the child inherits the install folder as its directory.
    // The full path keeps the system from looking for the file beside the program instead.
    platform::SpawnOptions options;
    // An absolute path with native separators, followed by the installer's switches, as written.
    options.argv = {platform::pathText(std::filesystem::absolute(kInstallerFile).make_preferred()),
                    "/SILENT", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
    try {
        // The call blocks the main thread, and so the event loop, until the installer exits. A
        // failure to start or wait is logged and reported in a box.
        platform::ChildProcess::spawn(options).wait();
    } catch (const std::exception& error) {
        platform::printErrorLine(std::string(kInstallerFile) + ": " + error.what());
        toolkit_.showBox(texts::kErrorTitle, texts::kInstallerFailed);
    }
}

void TrayBehaviour::showAboutDialog() {
    toolkit_.showBox(texts::kAboutTitle, texts::kAboutText);
    if (toolkit_.windowHidden()) {
        // The window ends hidden, as it was, after being presented once; both calls refresh the
        // menu.
        showWindow();
        hideWindow();
    }
}

void TrayBehaviour::exitWindow() {
    platform::printLine(texts::kExitLine);
    // This only asks the loop to end. Control does not return to the loop before endProcess, so
    // the loop ends only if a replacement endProcess returns.
    toolkit_.quitEventLoop();
    // Off the screen before the wait for the update check, which may take long; by hand, since
    // a process that ends at once leaves a dead icon in the Windows tray.
    toolkit_.withdrawWindow();
    // The icon goes before beforeExit, which may wait a long time.
    toolkit_.hideTrayIcon();
    if (hooks_.beforeExit) hooks_.beforeExit();
    hooks_.endProcess(0);
}

}  // namespace shell
