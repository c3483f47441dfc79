// The process transports need POSIX (a shell, process groups, pseudo-terminals): on Windows
// the device texts "exec:" and "execpty:" are refused as the board tool's own failure.
#include "tools/pyboard/errors.h"
#include "tools/pyboard/process_to_serial.h"

namespace pyboard {
namespace {

[[noreturn]] platform::ChildProcess notOnThisSystem(const char* prefix) {
    throw PyboardError(std::string(prefix) + " devices are not supported on Windows");
}

}  // namespace

ProcessToSerial::ProcessToSerial(const std::string&) : child_(notOnThisSystem("exec:")) {}

Bytes ProcessToSerial::read(std::size_t) {
    return {};
}

std::size_t ProcessToSerial::write(std::string_view) {
    return 0;
}

std::size_t ProcessToSerial::inWaiting() {
    return 0;
}

bool ProcessToSerial::waitReadable(std::chrono::milliseconds) {
    return false;
}

void ProcessToSerial::close() {}

ProcessPtyToTerminal::ProcessPtyToTerminal(const std::string&)
    : child_(notOnThisSystem("execpty:")) {}

void ProcessPtyToTerminal::close() {}

}  // namespace pyboard
