// Holding back the end of the program that a termination request asks for, while work that
// must not be cut short (a flash) runs.
//
// Termination requests are SIGTERM and SIGINT on POSIX systems, and the console's control
// events (Ctrl+C, Ctrl+Break, closing the console, logoff, shutdown) on Windows.
//
// installTerminationHandler() is called once, early, before other threads start. From then on
// a request while no TerminationDeferral lives ends the program as it would have ended without
// the handler. While one lives, the first request prints the notice on standard error and is
// held: the program ends as soon as the last deferral ends. A second request ends it at once.
// Deferrals may be made and ended on any thread.
//
// Windows ends a process whose console is closed about 5 s after the event, whatever its
// handler does: only Ctrl+C and Ctrl+Break can be held back for longer.
#pragma once

namespace platform {

// `notice` must live for the rest of the program.
void installTerminationHandler(const char* notice);

class TerminationDeferral {
  public:
    TerminationDeferral();
    ~TerminationDeferral();
    TerminationDeferral(TerminationDeferral&& other) noexcept;
    TerminationDeferral& operator=(TerminationDeferral&&) = delete;
    TerminationDeferral(const TerminationDeferral&) = delete;
    TerminationDeferral& operator=(const TerminationDeferral&) = delete;

  private:
    bool active_ = true;
};

}  // namespace platform
