// The raw REPL and the file operations against the real MicroPython peer, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tests/pyboard/micropython_peer.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"

namespace pyboard {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fixture that starts a fresh peer board for each test, with its flash in the `flash` folder,
// and leaves it in the raw REPL without a soft reset. Members are built in declaration order, so
// `flash` exists before `pyb` starts the board on its path.
class MicroPythonBoard : public ::testing::Test {
  protected:
    MicroPythonBoard() : pyb(peer::processDevice(flash.path())) {
        ::testing::internal::CaptureStdout();  // "serial closed" and the like
        pyb.enter_raw_repl(false);
    }
    // Leaves the raw REPL and closes while `pyb` still lives; the stdout captured since the
    // constructor is then fetched and dropped, which ends the capture.
    ~MicroPythonBoard() override {
        pyb.exit_raw_repl();
        pyb.close();
        ::testing::internal::GetCapturedStdout();
    }

    static std::string contentOf(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    support::TempFolder flash;
    support::TempFolder local;
    Pyboard pyb;
};

TEST_F(MicroPythonBoard, ExecutesInRawPasteAndReportsErrors) {
    EXPECT_EQ(pyb.exec_("print('hi')"), "hi\r\n");
    EXPECT_TRUE(pyb.use_raw_paste);
    // Longer than the board's window of 128 bytes: paced by its grants.
    const std::string program = "x = '" + std::string(400, 'a') + "'\nprint(len(x))";
    EXPECT_EQ(pyb.exec_(program), "400\r\n");
    try {
        pyb.exec_("print('before')\nraise ValueError('boom')");
        ADD_FAILURE() << "no error";
    } catch (const PyboardError& e) {
        // Output printed before the raise is kept apart from the traceback, and both reach the
        // error.
        EXPECT_EQ(e.output(), "before\r\n");
        EXPECT_THAT(e.errorOutput(), HasSubstr("ValueError: boom"));
    }
}

TEST_F(MicroPythonBoard, ExecutesInThePlainRawRepl) {
    pyb.use_raw_paste = false;
    // A 600-byte program without raw paste, so the plain raw REPL must carry more than one slice
    // to the board.
    const std::string program = "y = b'" + std::string(600, 'b') + "'\nprint(len(y))";
    EXPECT_EQ(pyb.exec_(program), "600\r\n");
}

TEST_F(MicroPythonBoard, EvalReadsTheBoardsLiterals) {
    EXPECT_EQ(pyb.eval("1+1"), literal::Value::bytes("2"));
    EXPECT_EQ(pyb.eval("1+1", true), literal::Value::integer(2));
    const auto v = pyb.eval("(b'\\x00\\'\"', 'd\\u00e4', [1.5, None, True], {'k': -3})", true);
    EXPECT_EQ(v,
              literal::Value::tuple({
                  literal::Value::bytes(std::string("\0'\"", 3)),
                  literal::Value::text("d\xc3\xa4"),
                  literal::Value::list(
                      {literal::Value::real(1.5), literal::Value(), literal::Value::boolean(true)}),
                  literal::Value::dict({{literal::Value::text("k"), literal::Value::integer(-3)}}),
              }));
    // Every byte value printed by the board reads back.
    std::string all;
    // All 256 byte values, so every escape form the board's repr uses must be read back.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(pyb.eval("bytes(range(256))", true).as_bytes(), all);
}

TEST_F(MicroPythonBoard, FileOperations) {
    std::string data;
    // 700 bytes of i * 13 % 256; as 13 is odd, any 256 consecutive values of i give every byte
    // value once (0, 13, 26, ... wrapping past 255).
    for (int i = 0; i < 700; ++i) data += static_cast<char>(i * 13 % 256);
    std::ofstream(local.path() / "src.bin", std::ios::binary) << data;

    pyb.fs_put(local.path() / "src.bin", "a.bin");
    // The flash is a host folder, so the put is checked on disk as well as through the board's own
    // reading.
    EXPECT_EQ(contentOf(flash.path() / "a.bin"), data);
    EXPECT_EQ(pyb.fs_readfile("a.bin"), data);
    EXPECT_EQ(pyb.fs_stat("a.bin").st_size(), 700);

    pyb.fs_mkdir("d");
    pyb.fs_cp("a.bin", "d/b.bin");
    pyb.fs_writefile("d/c.txt", "it's");
    pyb.fs_touch("d/c.txt");
    EXPECT_EQ(pyb.fs_readfile("d/c.txt"), "it's");
    pyb.fs_get("d/b.bin", local.path() / "back.bin");
    EXPECT_EQ(contentOf(local.path() / "back.bin"), data);

    const auto entries = pyb.fs_listdir("d");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(pyb.fs_exists("d"));
    EXPECT_TRUE(pyb.fs_exists("d/b.bin"));
    pyb.fs_rm("d/b.bin");
    pyb.fs_rm("d/c.txt");
    EXPECT_FALSE(pyb.fs_exists("d/b.bin"));
    EXPECT_TRUE(pyb.fs_listdir("d").empty());
    pyb.fs_rmdir("d");
    EXPECT_FALSE(pyb.fs_exists("d"));
    // A second argument of 100 still gives back all 700 bytes.
    EXPECT_EQ(pyb.fs_readfile("a.bin", 100), data);
}

TEST_F(MicroPythonBoard, MissingFilesAreNotFoundErrors) {
    // Each operation on a missing path must turn the board's error into a std::system_error with
    // errc::no_such_file_or_directory whose message names the path.
    for (const auto& op : std::vector<std::function<void()>>{
             [&] { pyb.fs_stat("nope"); },
             [&] { pyb.fs_listdir("nope"); },
             [&] { pyb.fs_readfile("nope"); },
         }) {
        try {
            op();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            EXPECT_THAT(e.what(), HasSubstr("nope"));
        }
    }
}

}  // namespace
}  // namespace pyboard
