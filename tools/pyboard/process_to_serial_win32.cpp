// The process transports need POSIX (a shell, process groups, pseudo-terminals): on Windows the
// device texts "exec:" and "execpty:" are refused as the board tool's own failure.
#include "tools/pyboard/errors.h"
#include "tools/pyboard/process_to_serial.h"

namespace pyboard {

std::unique_ptr<Connection> openProcessTransport(Transport kind, const std::string&) {
    const char* prefix = kind == Transport::ProcessPty ? "execpty:" : "exec:";
    throw PyboardError(std::string(prefix) + " devices are not supported on Windows");
}

}  // namespace pyboard
