// The board tool's filesystem action ("-f"): a command word and its operands, carried out on the
// board's files (and, for cp, the computer's).
#pragma once

#include <string>
#include <vector>

#include "tools/pyboard/pyboard.h"

namespace pyboard {

// Runs `args` (command word, then operands) on `pyb`, which is in the raw REPL.
// cp copies local↔board, board→board and local→local; cat, ls, mkdir, rm, rmdir and touch work
// on board paths. With `verbose` each operation prints its line first ("cp a :b", "ls :").
// Usage faults and board failures throw PyboardError.
void filesystem_command(Pyboard& pyb, const std::vector<std::string>& args,
                        const ProgressCallback& progress_callback = {}, bool verbose = false);

// `src` without one leading ":", with the computer's path separator turned into "/".
std::string fname_remote(const std::string& src);

// The name a copy of `src` gets at `dest`: `src`'s last component for an empty `dest`,
// "./" and it for ".", appended to a `dest` ending with "/", else `dest` itself.
std::string fname_cp_dest(const std::string& src, const std::string& dest);

}  // namespace pyboard
