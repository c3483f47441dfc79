#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/termination.h"
#include "platform/termination_state.h"

namespace platform {
namespace {

const char* notice = "";
std::size_t noticeLength = 0;

// Async-signal-safe: dies of the signal itself, as without a handler.
[[noreturn]] void dieOf(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    ::_exit(128 + signal);
}

void onRequest(int signal) {
    if (detail::deferrals.load() == 0 || detail::pending.load() != 0) dieOf(signal);
    detail::pending.store(signal);
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, notice, noticeLength);
    // The last deferral may have ended before the request was stored.
    if (detail::deferrals.load() == 0) dieOf(signal);
}

}  // namespace

namespace detail {

void endNow(int request) {
    std::fflush(nullptr);
    dieOf(request);
}

}  // namespace detail

void installTerminationHandler(const char* text) {
    static std::string line = std::string(text) + "\n";
    notice = line.c_str();
    noticeLength = line.size();
    struct sigaction action {};
    action.sa_handler = onRequest;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace platform
