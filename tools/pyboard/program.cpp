// The pyboard program: the board tool's command line as a process of its own.
#include <csignal>
#include <cstdlib>
#include <exception>

#include "platform/console.h"
#include "tools/pyboard/cli.h"
#include "tools/pyboard/errors.h"

namespace {

// Ctrl-C stops the run where it next waits; a second one ends a run that no longer listens.
extern "C" void onInterrupt(int) {
    if (pyboard::interrupt()) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    pyboard::set_process_arguments(argc, argv);
    std::signal(SIGINT, onInterrupt);
    try {
        pyboard::main();
        return 0;
    } catch (const pyboard::ExitRequest& request) {
        return request.status();
    } catch (const std::exception& e) {
        platform::printErrorLine(e.what());
        return 1;
    }
}
