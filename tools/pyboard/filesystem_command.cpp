// The filesystem action: cp picks its operation from where each end lies; the other words map
// to one board operation per operand.
#include "tools/pyboard/filesystem_command.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/console.h"
#include "tools/pyboard/errors.h"

namespace pyboard {
namespace {

namespace fs = std::filesystem;

fs::path localPath(const std::string& utf8) {
    // The bytes are taken as UTF-8 through u8string, not as the native narrow encoding.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

bool onBoard(const std::string& operand) {
    // A leading ':' marks a path on the board. Anything else is local.
    return operand.starts_with(":");
}

// A copy on the computer that keeps the permission bits; a directory receives the file under
// the source's own name.
void copyLocal(const std::string& src, const std::string& dest) {
    const fs::path from = localPath(src);
    fs::path to = localPath(dest);
    // A directory destination receives the source's name: copying a/b.txt to the directory out
    // gives out/b.txt.
    if (fs::is_directory(to)) to /= from.filename();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Replaces the new file's permission bits with the source's once the copy is done.
    fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
}

void copy(Pyboard& pyb, const std::vector<std::string>& operands,
          const ProgressCallback& progress_callback, bool verbose) {
    // The single-operand case is tested before the empty one so that its message can name the
    // operand.
    if (operands.size() == 1) {
        throw PyboardError("cp: missing destination file operand after '" + operands[0] + "'");
    }
    if (operands.empty()) throw PyboardError("cp: missing file operand");
    const std::string& dest = operands.back();
    // Every operand but the last is a source, and each is copied to the same destination.
    for (auto src = operands.begin(); src + 1 != operands.end(); ++src) {
        if (verbose) platform::printLine("cp " + *src + " " + dest);
        const std::string from = fname_remote(*src);
        // For example, source ":lib/x.py" with destination "." gives from "lib/x.py" and to
        // "./x.py".
        const std::string to = fname_cp_dest(from, fname_remote(dest));
        // Where each end lies picks the operation: board to board, local to board, board to local,
        // or a plain local copy.
        if (onBoard(*src) && onBoard(dest)) {
            pyb.fs_cp(from, to, 256, progress_callback);
        } else if (onBoard(dest)) {
            pyb.fs_put(localPath(from), to, 256, progress_callback);
        } else if (onBoard(*src)) {
            pyb.fs_get(from, localPath(to), 256, progress_callback);
        } else {
            copyLocal(from, to);
        }
    }
}

}  // namespace

std::string fname_remote(const std::string& src) {
    std::string name = src.starts_with(":") ? src.substr(1) : src;
    // Turns the platform's preferred separator into '/'. Where that separator is already '/',
    // nothing changes.
    std::replace(name.begin(), name.end(), static_cast<char>(fs::path::preferred_separator), '/');
    return name;
}

std::string fname_cp_dest(const std::string& src, const std::string& dest) {
    const std::u8string component = localPath(src).filename().u8string();
    const std::string name(component.begin(), component.end());
    // An empty destination, which a bare ":" becomes, keeps just the source's file name. A
    // destination ending in '/' receives that name, and any other destination is taken as the full
    // target name, so "lib/" gives "lib/x.py" while "new.py" stays "new.py".
    if (dest.empty()) return name;
    if (dest == ".") return "./" + name;
    if (dest.ends_with("/")) return dest + name;
    return dest;
}

void filesystem_command(Pyboard& pyb, const std::vector<std::string>& args,
                        const ProgressCallback& progress_callback, bool verbose) {
    if (args.empty()) throw PyboardError("missing filesystem command");
    const std::string& word = args.front();
    std::vector<std::string> operands(args.begin() + 1, args.end());
    // cp is handled apart from the table because it uses all its operands together, not one at a
    // time.
    if (word == "cp") return copy(pyb, operands, progress_callback, verbose);

    // The table is built once, on the first call that gets past cp.
    static const std::map<std::string, std::function<void(Pyboard&, const std::string&)>> table = {
        {"cat", [](Pyboard& p, const std::string& n) { p.fs_cat(n); }},
        {"ls", [](Pyboard& p, const std::string& n) { p.fs_ls(n); }},
        {"mkdir", [](Pyboard& p, const std::string& n) { p.fs_mkdir(n); }},
        {"rm", [](Pyboard& p, const std::string& n) { p.fs_rm(n); }},
        {"rmdir", [](Pyboard& p, const std::string& n) { p.fs_rmdir(n); }},
        {"touch", [](Pyboard& p, const std::string& n) { p.fs_touch(n); }},
    };
    const auto found = table.find(word);
    if (found == table.end()) throw PyboardError("'" + word + "' is not a filesystem command");
    // ls with no operand lists the empty name, which fname_remote leaves empty.
    if (word == "ls" && operands.empty()) operands.emplace_back();
    for (const std::string& operand : operands) {
        const std::string name = fname_remote(operand);
        // The verbose line puts the ':' back in front of the stripped name.
        if (verbose) platform::printLine(word + " :" + name);
        found->second(pyb, name);
    }
}

}  // namespace pyboard
