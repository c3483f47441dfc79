#include <objbase.h>

#include "shell/tray_app.h"
#include "shell/tray_window_win32.h"

namespace shell {
namespace {

// ShellExecuteW may hand the product page to a handler that needs COM on this thread.
class ComApartment {
  public:
    ComApartment()
        : initialized_(SUCCEEDED(
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComApartment() {
        if (initialized_) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    bool initialized_;
};

}  // namespace

int runTrayApp(int, char**, const TrayAppOptions& options) {
    ComApartment com;
    TrayHooks hooks;
    hooks.beforeExit = options.beforeExit;
    TrayWindow window(options.system, options.version, hooks);
    window.behaviour().showWindow();
    if (options.windowShown) options.windowShown();
    return window.runMessageLoop();
}

}  // namespace shell
