// A serial port the user may not open: the pyboard program names the group that would let them.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/child_process.h"
#include "tests/support/pty_pair.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Runs the pyboard program as a user who may not open `port`: root takes the rights of nobody
// (the pty belongs to root and its group), anyone else loses the rights to their own pty.
platform::ChildProcess startWithoutAccess(const std::string& port) {
    std::vector<std::string> argv = {std::string(QORVEX_DIST_DIR) + "/pyboard", "-d", port, "-c",
                                     "pass"};
    if (::geteuid() == 0) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    } else if (::chmod(port.c_str(), 0) != 0) {
        throw std::runtime_error("cannot take the rights to " + port);
    }
    return platform::ChildProcess::spawn(
        {.argv = argv, .newSession = true, .pipeStdout = true, .mergeStderr = true});
}

std::string groupOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
    const struct group* entry = ::getgrgid(info.st_gid);
    if (!entry) throw std::runtime_error("the group of " + path + " has no name");
    return entry->gr_name;
}

TEST(PortAccess, RefusedPortNamesTheGroupToJoinAfterTheError) {
    PtyPair line;
    const std::string port = line.portA();
    auto child = startWithoutAccess(port);
    std::string out;
    char buffer[256];
    for (std::size_t n; (n = child.readStdout(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_THAT(out, StartsWith("failed to access " + port + "\n"));
    const std::string advice = out.substr(out.find('\n') + 1);
    EXPECT_THAT(advice, HasSubstr("join the group " + groupOf(port) + " "));
    EXPECT_EQ(std::count(advice.begin(), advice.end(), '\n'), 1) << advice;
}

}  // namespace
