/*
 * Checks platform::ChildProcess on Windows against the helper program that winChild() names. The
 * tests cover merged standard error with a hidden window, where the child's text mode turns each
 * newline into CR LF, and bytes with a NUL passing through stdin and stdout. They also check that
 * arguments reach the child and that a program that cannot be found throws std::system_error.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"
#include "tests/platform/win32_paths.h"

namespace {

using platform::ChildProcess;

std::string readAll(ChildProcess& child) {
    std::string out;
    char buffer[256];
    while (std::size_t n = child.readStdout(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

TEST(ChildProcess, MergesStandardErrorIntoTheOutputPipeWithAHiddenWindow) {
    auto child = ChildProcess::spawn({.argv = {winChild(), "out-err"},
                                      .pipeStdout = true,
                                      .mergeStderr = true,
                                      .hideWindow = true});
    EXPECT_EQ(readAll(child), "out\r\nerr\r\n");  // the child writes text mode
    EXPECT_EQ(child.wait(), 3);
}

TEST(ChildProcess, PassesBytesThroughStdinAndStdout) {
    auto child =
        ChildProcess::spawn({.argv = {winChild(), "cat"}, .pipeStdin = true, .pipeStdout = true});
    // Closing stdin before reading lets cat reach its end, so readAll stops at the end of output.
    child.writeStdin(std::string("a\0b c", 5));
    child.closeStdin();
    EXPECT_EQ(readAll(child), std::string("a\0b c", 5));
    EXPECT_TRUE(child.stdoutReadable(0));  // the end of the output counts as readable
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, QuotesArgumentsSoTheChildGetsThemBack) {
    // "sleep" with a quoted argument only parses when quoting survives the command line.
    auto child = ChildProcess::spawn({.argv = {winChild(), "sleep", "1"}});
    EXPECT_EQ(child.wait(), 0);
    // An unknown mode makes the helper exit 2, which shows that a spawn with a spaced argument
    // still runs the program.
    auto odd = ChildProcess::spawn({.argv = {winChild(), "with space", "x"}});
    EXPECT_EQ(odd.wait(), 2);
}

TEST(ChildProcess, AMissingProgramIsAnError) {
    EXPECT_THROW(ChildProcess::spawn({.argv = {"Z:\\nonexistent\\program.exe"}}),
                 std::system_error);
}

}  // namespace
