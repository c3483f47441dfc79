/*
 * Runs Pyboard's filesystem operations against a FakeBoard in the plain raw REPL, with a scratch
 * folder for the local files. Each test first scripts one execution() per program the operation
 * should send, then runs the operation. It checks programs(), which is everything written split at
 * each 0x04, together with the progress pairs, the local file contents and the exception thrown. A
 * test whose cases each need their own script builds a fresh Pyboard per case, because an unused
 * script step would otherwise answer the next case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/pyboard/fake_board.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_folder.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"

namespace pyboard {
namespace {

namespace fs = std::filesystem;
using literal::bytes_repr;
using ::testing::ElementsAre;
using testing::FakeBoard;
using ::testing::HasSubstr;

// Error output a board gives for a missing path; sent as the second part of an execution, it must
// turn into std::system_error with no_such_file_or_directory.
const std::string missingFile =
    "Traceback (most recent call last):\r\n  File \"<stdin>\", line 2, in <module>\r\n"
    "OSError: [Errno 2] ENOENT\r\n";

// A Pyboard on a fake board in the plain raw REPL, and a scratch folder.
class FsOps : public ::testing::Test {
  protected:
    // The raw pointer is taken before the board is moved into the Pyboard, and the pause records
    // into that same board's events, so tests can inspect both.
    FsOps() {
        auto fake = std::make_unique<FakeBoard>();
        board = fake.get();
        Pause pause = board->pause();
        pyb = std::make_unique<Pyboard>(std::move(fake), std::move(pause));
        pyb->use_raw_paste = false;
    }

    // Writes `content` in binary under the scratch folder, replacing any file of that name.
    fs::path localFile(const std::string& name, const std::string& content) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static std::string contentOf(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Each callback call appends one (bytes so far, total) pair, so tests can compare the whole
    // sequence.
    std::function<void(std::int64_t, std::int64_t)> recordProgress() {
        return [this](std::int64_t written, std::int64_t total) {
            progress.emplace_back(written, total);
        };
    }

    FakeBoard* board;
    std::unique_ptr<Pyboard> pyb;
    // Declared before dir, so the folder exists by the time dir is initialized from it.
    support::TempFolder scratch{"qorvex-fs-ops"};
    const fs::path dir = scratch.path();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

// Byte i is i*7 mod 256; since 7 is odd, the first 256 bytes are all different, so 600 bytes cover
// every value (for example, i=37 gives 259 mod 256 = 3).
std::string repeated(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i * 7 % 256);
    return s;
}

// --- fs_put ---------------------------------------------------------------------------------

TEST_F(FsOps, PutSendsChunksAsBytesLiteralsWithProgress) {
    // 600 bytes in chunks of 256 give 256, 256 and 88, so five programs are expected: open, three
    // writes and close.
    const std::string data = repeated(600);
    const fs::path src = localFile("main.py", data);
    for (int i = 0; i < 5; ++i) board->execution();
    pyb->fs_put(src, "main.py", 256, recordProgress());
    EXPECT_THAT(board->programs(),
                ElementsAre("f=open('main.py','wb')\nw=f.write",
                            "w(" + bytes_repr(data.substr(0, 256)) + ")",
                            "w(" + bytes_repr(data.substr(256, 256)) + ")",
                            "w(" + bytes_repr(data.substr(512)) + ")", "f.close()"));
    // Progress is cumulative after each chunk, with the local file size as total.
    EXPECT_THAT(progress,
                ElementsAre(std::pair(256, 600), std::pair(512, 600), std::pair(600, 600)));
    // All five scripted executions were used, so no program was skipped or left unanswered.
    EXPECT_TRUE(board->scriptDone());
}

// A file of n bytes gives ceil(n/256) write programs and as many progress calls; an empty file
// gives none. The quoting follows bytes_repr: a single quote alone switches to double quotes, and
// both kinds keep single quotes with the single one escaped.
TEST_F(FsOps, PutChunkCounts) {
    struct Case {
        std::string content;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        {"", {}},
        {std::string(256, 'a'), {"w(b'" + std::string(256, 'a') + "')"}},
        {"it's \xe4", {"w(b\"it's \\xe4\")"}},
        {"'\"", {"w(b'\\'\"')"}},
    };
    for (const auto& c : cases) {
        auto fake = std::make_unique<FakeBoard>();
        FakeBoard* b = fake.get();
        Pyboard p(std::move(fake), b->pause());
        p.use_raw_paste = false;
        // The two extra executions answer the open and the close.
        for (std::size_t i = 0; i < c.chunks.size() + 2; ++i) b->execution();
        progress.clear();
        p.fs_put(localFile("f", c.content), "f", 256, recordProgress());
        std::vector<std::string> expected = {"f=open('f','wb')\nw=f.write"};
        expected.insert(expected.end(), c.chunks.begin(), c.chunks.end());
        expected.push_back("f.close()");
        EXPECT_EQ(b->programs(), expected) << c.content;
        EXPECT_EQ(progress.size(), c.chunks.size());
    }
}

TEST_F(FsOps, PutOfAMissingLocalFile) {
    // With progress the size is taken first: nothing reaches the board.
    EXPECT_THROW(pyb->fs_put(dir / "absent.py", "main.py", 256, recordProgress()),
                 fs::filesystem_error);
    // The local size is read before anything else, so the script can stay empty.
    EXPECT_TRUE(board->writes.empty());

    // Without, the board file is already opened when the local file fails to open.
    board->execution();
    try {
        pyb->fs_put(dir / "absent.py", "main.py");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_THAT(e.what(), HasSubstr("absent.py"));
    }
    // Only the open is sent; no close follows the local failure.
    EXPECT_THAT(board->programs(), ElementsAre("f=open('main.py','wb')\nw=f.write"));
}

TEST_F(FsOps, WritefileSendsTheDataInChunks) {
    for (int i = 0; i < 5; ++i) board->execution();
    // "abcde" in chunks of 2 gives ab, cd, e.
    pyb->fs_writefile("d/x.bin", "abcde", 2);
    EXPECT_THAT(board->programs(), ElementsAre("f=open('d/x.bin','wb')\nw=f.write", "w(b'ab')",
                                               "w(b'cd')", "w(b'e')", "f.close()"));
    // The script is used up by now, so any wait for a reply would throw the fake board's
    // logic_error; invalid_argument shows a zero chunk size is refused before any reply is
    // awaited.
    EXPECT_THROW(pyb->fs_writefile("x", "a", 0), std::invalid_argument);
}

// --- fs_get ---------------------------------------------------------------------------------

TEST_F(FsOps, GetWritesTheChunksWithProgressFromTheBoardsStat) {
    const std::string data = repeated(300);
    // With progress, two programs come first: the bare import, then the stat print, whose seventh
    // field (300) becomes the total.
    board->execution().execution("(32768, 0, 0, 0, 0, 0, 300, 0, 0, 0)\r\n");
    board->execution();
    board->execution(bytes_repr(data.substr(0, 256)) + "\r\n");
    board->execution(bytes_repr(data.substr(256)) + "\r\n");
    // The empty read ends the loop and adds no progress, then the close is answered.
    board->execution("b''\r\n").execution();
    const fs::path dest = dir / "copy.bin";
    pyb->fs_get("data.bin", dest, 256, recordProgress());
    EXPECT_EQ(contentOf(dest), data);
    EXPECT_THAT(progress, ElementsAre(std::pair(256, 300), std::pair(300, 300)));
    EXPECT_THAT(board->programs(), ElementsAre("import os", "print(repr(os.stat('data.bin')))",
                                               "f=open('data.bin','rb')\nr=f.read", "print(r(256))",
                                               "print(r(256))", "print(r(256))", "f.close()"));
}

// Without progress no stat is sent, so three programs: open, one read that returns b'', and close;
// the existing local file is truncated.
TEST_F(FsOps, GetOfAnEmptyFileCreatesItEmpty) {
    const fs::path dest = localFile("old", "old content");
    board->execution().execution("b''\r\n").execution();
    pyb->fs_get("empty", dest, 256, {});
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(contentOf(dest), "");
    EXPECT_EQ(board->programs().size(), 3u);
}

TEST_F(FsOps, GetRefusesRepliesItCannotInterpret) {
    struct Case {
        std::string reply;
        std::string message;
    };
    // Each case's third reply is the second read; the first read's "kept" has already been
    // written.
    const std::string prefix = "fs_get: Could not interpret received data: ";
    const Case cases[] = {
        {"5\r\n", prefix + "Not bytes"},
        {"'text'\r\n", prefix + "Not bytes"},
        {"b'ab'", prefix + "reply does not end with a line end and the end marker"},
        {"b'\xe4'\r\n", prefix + "reply is not ASCII"},
        {"b'ab\r\n", prefix + "unterminated string"},
    };
    for (const auto& c : cases) {
        auto fake = std::make_unique<FakeBoard>();
        FakeBoard* b = fake.get();
        Pyboard p(std::move(fake), b->pause());
        p.use_raw_paste = false;
        b->execution().execution("b'kept'\r\n").execution(c.reply);
        const fs::path dest = dir / "got";
        try {
            p.fs_get("src", dest);
            ADD_FAILURE() << "no error for " << c.reply;
        } catch (const PyboardError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
        }
        // Bytes written before the failure stay, and the file is closed (readable in full).
        EXPECT_EQ(contentOf(dest), "kept");
        EXPECT_EQ(b->programs().size(), 3u);  // no "f.close()" after a failure
    }
}

TEST_F(FsOps, GetIntoAFolderThatDoesNotExist) {
    board->execution();
    // Only the open is scripted; creating the local file under missing folders throws
    // std::system_error.
    EXPECT_THROW(pyb->fs_get("src", dir / "no" / "such" / "file"), std::system_error);
    // The board file is opened before the local one is created; nothing follows the failure.
    EXPECT_THAT(board->programs(), ElementsAre("f=open('src','rb')\nr=f.read"));
}

// --- fs_cp ----------------------------------------------------------------------------------

TEST_F(FsOps, CpCopiesUntilACountOfZero) {
    board->execution().execution("(32768, 0, 0, 0, 0, 0, 356, 0, 0, 0)\r\n");
    // The board reports the length of each chunk it copied; 256 then 100 give progress against the
    // stat size of 356, and a count of 0 ends the loop before the close.
    board->execution().execution("256\r\n").execution("100\r\n").execution("0\r\n");
    board->execution();
    pyb->fs_cp("a.py", "b.py", 256, recordProgress());
    EXPECT_THAT(progress, ElementsAre(std::pair(256, 356), std::pair(356, 356)));
    EXPECT_THAT(board->programs(),
                ElementsAre("import os", "print(repr(os.stat('a.py')))",
                            "fr=open('a.py','rb')\nr=fr.read\nfw=open('b.py','wb')\nw=fw.write",
                            "d=r(256)\nw(d)\nprint(len(d))", "d=r(256)\nw(d)\nprint(len(d))",
                            "d=r(256)\nw(d)\nprint(len(d))", "fr.close()\nfw.close()"));
}

TEST_F(FsOps, CpOfAnEmptyFileAndABadCount) {
    // Without progress there is no stat: open, one copy reporting 0, close.
    board->execution().execution("0\r\n").execution();
    pyb->fs_cp("e", "f");
    EXPECT_EQ(board->programs().size(), 3u);

    // The count is read as a literal, so a reply that is no number throws literal::ParseError, and
    // no close is scripted or sent.
    board->execution().execution("x\r\n");
    EXPECT_THROW(pyb->fs_cp("e", "f"), literal::ParseError);
}

// --- listings and stat ----------------------------------------------------------------------

TEST_F(FsOps, ListdirReadsTheEntries) {
    // The board prints each entry's repr followed by a comma; a three-item entry gets 0 as its
    // fourth field.
    board->execution("('lib', 16384, 0, 0),('main.py', 32768, 7, 42),('x', 32768, 0),");
    EXPECT_THAT(pyb->fs_listdir(), ElementsAre(listdir_result{"lib", 16384, 0, 0},
                                               listdir_result{"main.py", 32768, 7, 42},
                                               listdir_result{"x", 32768, 0, 0}));
    board->execution();
    // An empty listing gives an empty result, and the folder name is passed to os.ilistdir.
    EXPECT_TRUE(pyb->fs_listdir("empty").empty());
    EXPECT_THAT(board->programs(),
                ElementsAre("import os\nfor f in os.ilistdir():\n print(repr(f), end=',')",
                            "import os\nfor f in os.ilistdir('empty'):\n print(repr(f), end=',')"));

    // A two-item entry is refused with literal::KindError.
    board->execution("('a', 1),");
    EXPECT_THROW(pyb->fs_listdir(), literal::KindError);
}

TEST_F(FsOps, StatFillsTheRecord) {
    // The first execution answers the bare import; the tuple's fields map by position: 0 to
    // st_mode, 1 to st_ino, 6 to st_size.
    board->execution().execution("(32768, 5, 0, 1, 0, 0, 42, 100, 200, 300)\r\n");
    // An empty path is still quoted into os.stat(''), as the programs show.
    const StatResult st = pyb->fs_stat("");
    EXPECT_EQ(st.st_mode(), 32768);
    EXPECT_EQ(st.st_ino(), 5);
    EXPECT_EQ(st.st_size(), 42);
    EXPECT_EQ(st.fields[9], 300);
    EXPECT_THAT(board->programs(), ElementsAre("import os", "print(repr(os.stat('')))"));

    // A stat tuple must have ten fields; three are refused with KindError.
    board->execution().execution("(1, 2, 3)\r\n");
    EXPECT_THROW(pyb->fs_stat("x"), literal::KindError);
}

// stat needs an extra execution for its import, which the other two send within one program; in
// each case the error names the path.
TEST_F(FsOps, MissingPathsBecomeNotFoundErrors) {
    struct Case {
        const char* name;
        std::function<void(Pyboard&, FakeBoard&)> run;
    };
    const Case cases[] = {
        {"listdir",
         [](Pyboard& p, FakeBoard& b) {
             b.execution("", missingFile);
             p.fs_listdir("gone");
         }},
        {"stat",
         [](Pyboard& p, FakeBoard& b) {
             b.execution().execution("", missingFile);
             p.fs_stat("gone");
         }},
        {"readfile",
         [](Pyboard& p, FakeBoard& b) {
             b.execution("", missingFile);
             p.fs_readfile("gone");
         }},
    };
    for (const auto& c : cases) {
        auto fake = std::make_unique<FakeBoard>();
        FakeBoard* b = fake.get();
        Pyboard p(std::move(fake), b->pause());
        p.use_raw_paste = false;
        try {
            c.run(p, *b);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << c.name;
            EXPECT_THAT(e.what(), HasSubstr("gone")) << c.name;
        }
    }
}

TEST_F(FsOps, OtherBoardErrorsPassUnchanged) {
    // An error other than a missing path keeps its board text in errorOutput instead of being
    // turned into a system_error.
    board->execution("", "OSError: [Errno 13] EACCES\r\n");
    try {
        pyb->fs_listdir("locked");
        ADD_FAILURE() << "no error";
    } catch (const PyboardError& e) {
        EXPECT_EQ(e.errorOutput(), "OSError: [Errno 13] EACCES\r\n");
    }
}

TEST_F(FsOps, ExistsIsFalseOnAnyBoardFailure) {
    board->execution();
    // A stat with no output counts as present.
    EXPECT_TRUE(pyb->fs_exists("main.py"));
    board->execution("", missingFile);
    // An empty name is sent as os.stat() without an argument, and the error means absent.
    EXPECT_FALSE(pyb->fs_exists(""));
    EXPECT_THAT(board->programs(),
                ElementsAre("import os\nos.stat('main.py')", "import os\nos.stat()"));
    // A silent board: the wait for the prompt gives up, which also counts as absent.
    EXPECT_FALSE(pyb->fs_exists("x"));
}

TEST_F(FsOps, ReadfileJoinsTheChunks) {
    // The board prints one bytes literal per chunk with no separator, and adjacent literals are
    // joined: b'ab' and b'c\'d' give abc'd.
    board->execution("b'ab'b'c\\'d'");
    EXPECT_EQ(pyb->fs_readfile("f", 2), "abc'd");
    board->execution();
    // No output gives an empty result.
    EXPECT_EQ(pyb->fs_readfile("empty"), "");
    EXPECT_EQ(board->programs()[0],
              "with open('f', 'rb') as f:\n while 1:\n  b=f.read(2)\n  if not b:break\n"
              "  print(b,end='')");
}

TEST_F(FsOps, PrintingOperationsShowTheBoardsOutput) {
    // Printing operations pass the board's output to stdout unchanged, line ends included.
    board->execution("           0 lib/\r\n").execution("hello");
    support::StdoutCapture capture;
    pyb->fs_ls("");
    pyb->fs_cat("a.txt", 64);
    EXPECT_EQ(capture.take(), "           0 lib/\r\nhello");
    // ls prints a size column (f[3] when the entry has it, else 0) and marks folders by bit
    // 0x4000; cat opens in text mode with the given chunk size.
    EXPECT_THAT(board->programs(),
                ElementsAre("import os\nfor f in os.ilistdir():\n print('{:12} {}{}'.format(f[3]if "
                            "len(f)>3 else 0,f[0],'/'if f[1]&0x4000 else ''))",
                            "with open('a.txt') as f:\n while 1:\n  b=f.read(64)\n  if not "
                            "b:break\n  print(b,end='')"));
}

TEST_F(FsOps, SingleExecutionOperations) {
    // One execution each; touch opens in append mode and closes, so an existing file keeps its
    // content.
    for (int i = 0; i < 4; ++i) board->execution();
    pyb->fs_mkdir("d");
    pyb->fs_rmdir("d");
    pyb->fs_rm("f.py");
    pyb->fs_touch("t.py");
    EXPECT_THAT(board->programs(),
                ElementsAre("import os\nos.mkdir('d')", "import os\nos.rmdir('d')",
                            "import os\nos.remove('f.py')", "f=open('t.py','a')\nf.close()"));
}

}  // namespace
}  // namespace pyboard
