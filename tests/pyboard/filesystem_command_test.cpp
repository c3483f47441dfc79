// The filesystem action with a scripted board: usage faults, name rules, which operation each
// word and operand gives, and the copy that stays on the computer.
#include "tools/pyboard/filesystem_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/pyboard/fake_board.h"
#include "tests/pyboard/micropython_peer.h"
#include "tools/pyboard/errors.h"

namespace {

namespace fs = std::filesystem;
using pyboard::fname_cp_dest;
using pyboard::fname_remote;
using pyboard::PyboardError;
using pyboard::testing::FakeBoard;
using testing::ElementsAre;

// A Pyboard on a scripted board whose raw paste is refused once.
struct ScriptedBoard {
    // Kept as a plain pointer for reading the record, since the Pyboard owns the board after the
    // move; it is declared before pyb, so it is already set when pyb's initializer calls
    // fake->pause().
    FakeBoard* fake;
    pyboard::Pyboard pyb;

    ScriptedBoard() : ScriptedBoard(std::make_unique<FakeBoard>()) {}
    explicit ScriptedBoard(std::unique_ptr<FakeBoard> board)
        : fake(board.get()), pyb(std::move(board), fake->pause()) {
        // With raw paste off, each program ends at a 0x04, which is what execution() answers and
        // what programs() splits on.
        pyb.use_raw_paste = false;
    }
};

// Gives the message of the PyboardError the call throws, or a marker if nothing is thrown; any
// other exception escapes and fails the test, such as the fake board's logic_error when it is read
// with an empty script.
std::string thrownMessage(pyboard::Pyboard& pyb, const std::vector<std::string>& args) {
    try {
        pyboard::filesystem_command(pyb, args, {}, true);
    } catch (const PyboardError& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// No script is given, so any read would throw; the empty writes show that each usage fault is
// found before anything is sent.
TEST(FilesystemCommand, UsageFaultsAreBoardToolErrorsAndSendNothing) {
    ScriptedBoard board;
    EXPECT_EQ(thrownMessage(board.pyb, {"cp", "main.py"}),
              "cp: missing destination file operand after 'main.py'");
    EXPECT_EQ(thrownMessage(board.pyb, {"mv", "a", "b"}), "'mv' is not a filesystem command");
    EXPECT_EQ(thrownMessage(board.pyb, {"cp"}), "cp: missing file operand");
    EXPECT_EQ(thrownMessage(board.pyb, {}), "missing filesystem command");
    EXPECT_TRUE(board.fake->writes.empty());
}

// One scripted execution per operation: both rm operands, with and without the colon, name the
// same board file and give identical programs, and ls with no operand is shown as ':'.
TEST(FilesystemCommand, EachOperandIsOneOperationOnItsBoardName) {
    ScriptedBoard board;
    board.fake->execution().execution().execution();
    testing::internal::CaptureStdout();
    pyboard::filesystem_command(board.pyb, {"rm", "main.py", ":main.py"}, {}, true);
    pyboard::filesystem_command(board.pyb, {"ls"}, {}, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "rm :main.py\nrm :main.py\nls :\n");
    const auto programs = board.fake->programs();
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[0], "import os\nos.remove('main.py')");
    EXPECT_EQ(programs[1], programs[0]);
    EXPECT_THAT(programs[2], testing::StartsWith("import os\nfor f in os.ilistdir():"));
}

// fname_remote drops only one leading colon, so '::x' keeps one; in the table, an empty
// destination takes the source's last name, '.' or a trailing slash gets that name appended, and
// any other destination is used as it stands.
TEST(FilesystemCommand, NameRules) {
    EXPECT_EQ(fname_remote(":main.py"), "main.py");
    EXPECT_EQ(fname_remote("::x"), ":x");
    EXPECT_EQ(fname_remote("lib/a.py"), "lib/a.py");
    EXPECT_EQ(fname_remote(":"), "");

    struct Case {
        const char *src, *dest, *expected;
    };
    for (const Case& c : {
             Case{"tempcode/main.py", "", "main.py"},
             Case{"tempcode/main.py", ".", "./main.py"},
             Case{"a.py", "lib/", "lib/a.py"},
             Case{"dir/a.py", "b.py", "b.py"},
             Case{"dir/a.py", "lib", "lib"},
         }) {
        EXPECT_EQ(fname_cp_dest(c.src, c.dest), c.expected) << c.src << " -> " << c.dest;
    }
}

// Neither operand has a colon, so the copy stays local: the board sees no writes, and each copy
// must match the source's bytes and permission bits.
TEST(FilesystemCommand, LocalCopiesKeepPermissionBitsAndFillFolders) {
    support::TempFolder dir;
    const fs::path src = dir.path() / "tool.sh";
    std::ofstream(src, std::ios::binary) << "#!/bin/sh\n";
    fs::permissions(src, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
    fs::create_directory(dir.path() / "out");

    ScriptedBoard board;
    testing::internal::CaptureStdout();
    pyboard::filesystem_command(board.pyb, {"cp", src.string(), (dir.path() / "copy.sh").string()},
                                {}, true);
    // Uses the defaulted arguments and an existing folder as destination, so the file lands as
    // out/tool.sh; the expected output holds only the first call's cp line.
    pyboard::filesystem_command(board.pyb, {"cp", src.string(), (dir.path() / "out").string()});
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "cp " + src.string() + " " + (dir.path() / "copy.sh").string() + "\n");
    for (const fs::path& copy : {dir.path() / "copy.sh", dir.path() / "out" / "tool.sh"}) {
        SCOPED_TRACE(copy);
        std::ifstream in(copy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "#!/bin/sh\n");
        EXPECT_EQ(fs::status(copy).permissions(), fs::status(src).permissions());
    }
    EXPECT_TRUE(board.fake->writes.empty());
}

}  // namespace
