// The process transports: a child process standing in for the board's serial line, directly
// through its pipes or through a pseudo-terminal it announces.
#pragma once

#include <memory>
#include <string>

#include "tools/pyboard/connection.h"
#include "tools/pyboard/transport_choice.h"

namespace pyboard {

// Opens `kind`, Transport::Process or Transport::ProcessPty, on `cmd` (the device text after its
// prefix).
// - Process: the child's standard input and output are the board's line; `cmd` runs through
//   /bin/sh. Reads at the end of the child's output return what they have, and throw
//   std::system_error when that is nothing. close() ends the child's whole process group.
// - ProcessPty: the child announces a pseudo-terminal ("/dev/pts/N") on its first line of
//   output, and the connection is that terminal opened as a serial port; `cmd` is split at
//   whitespace and run without a shell. Without a terminal path in the first line it prints
//   that line, ends the child and throws ExitRequest(1).
// Both need POSIX (a shell, process groups, pseudo-terminals): on Windows every call throws
// PyboardError ("exec: devices are not supported on Windows").
std::unique_ptr<Connection> openProcessTransport(Transport kind, const std::string& cmd);

}  // namespace pyboard
