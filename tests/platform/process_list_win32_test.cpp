/*
 * Checks that ending processes by name matches the name exactly, case included. Two copies of the
 * test child run as PUTTY.EXE and one as putty.exe; ending the upper-case name must end both of
 * the first two and leave the third running. Each copy gets a folder of its own under a temporary
 * root, made by childNamed before it is spawned. A second test expects that ending a name no
 * process has does not throw, even with a zero wait.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/child_process.h"
#include "platform/process_list.h"
#include "tests/platform/win32_paths.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;

// A copy of the test child under `name`, in a folder of its own: names differing only in case
// cannot share a folder on Windows.
fs::path childNamed(const fs::path& root, const std::string& folder, const std::string& name) {
    fs::create_directories(root / folder);
    fs::copy_file(winChild(), root / folder / name, fs::copy_options::overwrite_existing);
    return root / folder / name;
}

TEST(ProcessList, EndsEveryProcessOfTheExactNameAndNoOther) {
    support::TempFolder folder("qorvex-process-list");
    const fs::path root = folder.path();
    auto first = ChildProcess::spawn(
        {.argv = {childNamed(root, "a", "PUTTY.EXE").string(), "sleep", "30000"}});
    auto second = ChildProcess::spawn(
        {.argv = {childNamed(root, "b", "PUTTY.EXE").string(), "sleep", "30000"}});
    auto other = ChildProcess::spawn(
        {.argv = {childNamed(root, "c", "putty.exe").string(), "sleep", "30000"}});

    EXPECT_TRUE(platform::process_exist("PUTTY.EXE"));
    EXPECT_TRUE(platform::process_exist("putty.exe"));
    platform::process_terminate("PUTTY.EXE");

    EXPECT_FALSE(platform::process_exist("PUTTY.EXE"));
    // Each ended child is expected to report exit status 1.
    EXPECT_EQ(first.wait(), 1);
    EXPECT_EQ(second.wait(), 1);
    // tryWait giving no value means the lower-case copy is still running after the upper-case name
    // was ended.
    EXPECT_FALSE(other.tryWait().has_value());
    EXPECT_TRUE(platform::process_exist("putty.exe"));

    platform::process_terminate("putty.exe");
    EXPECT_EQ(other.wait(), 1);
}

TEST(ProcessList, EndingANameThatNoProcessHasReturnsAtOnce) {
    EXPECT_FALSE(platform::process_exist("QORVEX-NONE.EXE"));
    EXPECT_NO_THROW(platform::process_terminate("QORVEX-NONE.EXE", std::chrono::milliseconds(0)));
}

}  // namespace
