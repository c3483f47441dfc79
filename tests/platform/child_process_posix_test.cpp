/*
 * Runs real programs through platform::ChildProcess on a POSIX system. The tests cover standard
 * error merged into the stdout pipe, bytes including a NUL passed both ways, and readiness polling
 * that treats the end of output as readable. They also check that a signal reaches a whole
 * new-session process group, that a child whose object is dropped unwaited still gets reaped, and
 * that a program that cannot start throws. Liveness is read from /proc, where a zombie still has
 * an entry.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "tests/support/eventually.h"

namespace {

using platform::ChildProcess;

// Alive: running or sleeping, not gone and not a zombie waiting for a reaper.
bool alive(long pid) {
    // The state letter follows the ") " that closes the command name in /proc/<pid>/stat; with no
    // readable file the process is taken as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] != 'Z';
}

std::string readAll(ChildProcess& child) {
    std::string out;
    char buffer[256];
    while (std::size_t n = child.readStdout(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

TEST(ChildProcess, MergesStandardErrorIntoTheOutputPipe) {
    auto child = ChildProcess::spawn({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"},
                                      .pipeStdout = true,
                                      .mergeStderr = true});
    EXPECT_EQ(readAll(child), "out\nerr\n");
    EXPECT_EQ(child.wait(), 3);
}

TEST(ChildProcess, PassesBytesThroughStdinAndStdout) {
    auto child = ChildProcess::spawn({.argv = {"cat"}, .pipeStdin = true, .pipeStdout = true});
    child.writeStdin(std::string("a\0b", 3));
    char buffer[8];
    std::string got;
    while (got.size() < 3) got.append(buffer, child.readStdout(buffer, sizeof buffer));
    EXPECT_EQ(got, std::string("a\0b", 3));
    // cat still holds stdin open, so with a zero timeout nothing is readable yet.
    EXPECT_FALSE(child.stdoutReadable(0));
    child.closeStdin();
    EXPECT_TRUE(child.stdoutReadable(1000));  // the end of the output counts as readable
    EXPECT_EQ(child.readStdout(buffer, sizeof buffer), 0u);
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, SignalsTheWholeGroupOfANewSession) {
    auto child = ChildProcess::spawn(
        {.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}, .newSession = true, .pipeStdout = true});
    char buffer[32];
    std::string line;
    while (line.find('\n') == std::string::npos) line.append(buffer, child.readStdout(buffer, 32));
    pid_t grandchild = std::stoi(line);
    // A new session makes the child lead its own group, so its group id equals its pid.
    EXPECT_EQ(getpgid(static_cast<pid_t>(child.pid())), child.pid());
    child.signalGroup(SIGTERM);
    // Death by a signal comes back as 128 plus the signal number, 143 for SIGTERM.
    EXPECT_EQ(child.wait(), 128 + SIGTERM);
    EXPECT_TRUE(support::eventually([&] { return !alive(grandchild); }));
}

TEST(ChildProcess, AChildLeftRunningIsReapedWhenItEnds) {
    long pid;
    {
        auto child = ChildProcess::spawn({.argv = {"true"}});
        pid = child.pid();
    }
    // A zombie keeps its /proc entry until it is reaped.
    auto entry = std::filesystem::path("/proc") / std::to_string(pid);
    // The entry vanishes only once the exited child is reaped, even though its object was
    // destroyed without a wait.
    EXPECT_TRUE(support::eventually([&] { return !std::filesystem::exists(entry); }));
}

TEST(ChildProcess, AMissingProgramIsAnError) {
    EXPECT_THROW(ChildProcess::spawn({.argv = {"/nonexistent/program"}}), std::system_error);
}

}  // namespace
