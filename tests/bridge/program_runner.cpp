/*
 * Linux test helpers. processesIn scans /proc for processes working in or under a folder, and
 * portIsFree tries to bind a loopback port. RunningProgram copies the built program into a folder
 * and starts it through sh and env in a new session, with output and error on one pipe. It then
 * buffers that pipe to hand back console lines one at a time, and on destruction kills the whole
 * process group and reaps it.
 */
#include "tests/bridge/program_runner.h"

#include <signal.h>
#include <stdlib.h>

#include <stdexcept>

#include "bridge/server/asio.h"

namespace bridge::testing {

std::vector<long> processesIn(const std::filesystem::path& folder) {
    const std::string prefix = folder.string();
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only entries named with digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        // A folder removed meanwhile reads as "<path> (deleted)".
        const std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", unreadable);
        // Processes that are gone or whose cwd cannot be read are skipped.
        if (unreadable || !cwd.starts_with(prefix)) continue;
        // Accepts an exact match or a '/' or ' ' after the prefix, so /tmp/a does not match
        // /tmp/ab while "/tmp/a (deleted)" still does.
        if (cwd.size() == prefix.size() || cwd[prefix.size()] == '/' || cwd[prefix.size()] == ' ')
            found.push_back(std::stol(name));
    }
    return found;
}

// Each call resets ec, so the result rests on bind; the acceptor closes when it goes out of scope,
// freeing the port again.
bool portIsFree(unsigned short port) {
    net::io_context context;
    tcp::acceptor acceptor(context);
    error_code ec;
    acceptor.open(tcp::v4(), ec);
    // reuse_address lets a port left in TIME_WAIT count as free.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

namespace {

// Runs sh with the working folder as $1 and "env" plus the changes and the program as the rest.
// The shell cds there, shifts the folder off, and execs env, so a bad folder fails before the
// program starts.
platform::ChildProcess start(const std::filesystem::path& programFolder,
                             const std::filesystem::path& workingFolder,
                             const std::vector<std::string>& env) {
    std::filesystem::create_directories(programFolder);
    auto program = programFolder / "qorvex";
    std::filesystem::copy_file(std::filesystem::path(QORVEX_DIST_DIR) / "qorvex", program,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", workingFolder.string(), "env"};
    for (const auto& change : env) {
        // Example: {"LANG=C", "-HOME"} becomes env LANG=C -u HOME <program>.
        if (change.starts_with("-")) {
            argv.push_back("-u");
            argv.push_back(change.substr(1));
        } else {
            argv.push_back(change);
        }
    }
    argv.push_back(program.string());
    platform::SpawnOptions options;
    options.argv = argv;
    // A new session gives the child its own process group, which the destructor signals as a
    // whole.
    options.newSession = true;
    options.pipeStdout = true;
    options.mergeStderr = true;
    return platform::ChildProcess::spawn(options);
}

}  // namespace

RunningProgram::RunningProgram(const std::filesystem::path& programFolder,
                               const std::filesystem::path& workingFolder,
                               const std::vector<std::string>& env)
    : child_(start(programFolder, workingFolder, env)) {}

// SIGKILL goes to the whole group so that children the program started die too; wait then reaps
// the child.
RunningProgram::~RunningProgram() {
    child_.signalGroup(SIGKILL);
    child_.wait();
}

// Answers from pending_ first and reads more only when no whole line is buffered. A partial line
// is kept for the next call, and a line with no final newline before end of output is never
// returned.
std::optional<std::string> RunningProgram::readLine(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A remaining wait of zero or less ends the call even if data is ready.
        if (left.count() <= 0 || !child_.stdoutReadable(static_cast<int>(left.count()))) {
            return std::nullopt;
        }
        char buffer[4096];
        std::size_t n = child_.readStdout(buffer, sizeof buffer);
        // Zero bytes means the program closed its output.
        if (n == 0) return std::nullopt;
        pending_.append(buffer, n);
    }
}

}  // namespace bridge::testing
