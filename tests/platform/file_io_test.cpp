/*
 * Exercises the platform file helpers in a temporary folder. Whole-file writeFile and readFile
 * must keep every byte value and every line-end mix unchanged, also under a name outside any one
 * code page. OutputFile makes each write visible before close, and InputFile reads in pieces and
 * returns empty at the end. Failures throw std::system_error with a message that begins with the
 * action and the path as pathText renders it.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// folder is declared first, so it exists before path copies its location.
struct TempFolder {
    support::TempFolder folder{"qorvex-file-io"};
    fs::path path = folder.path();
};

// A name outside any one code page: on Windows it reaches the system only as UTF-16.
fs::path wideName(const fs::path& folder) {
    return folder / fs::path(u8"程序-ü-main.py");
}

std::string everyByte() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    // The trailing CR and LF mixes would change under any text-mode translation.
    return bytes + "\r\n\n\r";
}

TEST(FileIo, WritesAndReadsEveryByteUnderAWideName) {
    TempFolder dir;
    platform::writeFile(wideName(dir.path), everyByte());
    EXPECT_EQ(platform::readFile(wideName(dir.path)), everyByte());
    // Written over, the file holds only the new content.
    platform::writeFile(wideName(dir.path), "x");
    EXPECT_EQ(platform::readFile(wideName(dir.path)), "x");
}

TEST(FileIo, AWriteIsInTheFileBeforeTheClose) {
    TempFolder dir;
    platform::OutputFile file(dir.path / "part");
    file.write("first ");
    EXPECT_EQ(platform::readFile(dir.path / "part"), "first ");
    file.write("second");
    file.close();
    EXPECT_EQ(platform::readFile(dir.path / "part"), "first second");
}

TEST(FileIo, ReadsInPiecesUpToTheEnd) {
    TempFolder dir;
    platform::writeFile(dir.path / "f", "abcde");
    platform::InputFile file(dir.path / "f");
    EXPECT_EQ(file.read(2), "ab");
    EXPECT_EQ(file.read(5), "cde");
    // Asking for 5 with 3 left returns those 3; once at the end, a read returns empty.
    EXPECT_EQ(file.read(5), "");
}

TEST(FileIo, FailuresNameWhatFailedAndThePath) {
    TempFolder dir;
    const fs::path missing = dir.path / "no-such-folder" / "f";
    const struct {
        const char* what;
        void (*act)(const fs::path&);
    } cases[] = {
        {"cannot open ", [](const fs::path& p) { platform::readFile(p); }},
        {"cannot create ", [](const fs::path& p) { platform::writeFile(p, "x"); }},
    };
    for (const auto& c : cases) {
        try {
            // The missing parent folder makes both the read and the write fail.
            c.act(missing);
            ADD_FAILURE() << "no failure for " << c.what;
        } catch (const std::system_error& e) {
            // rfind from position 0 is a prefix test: the message must start with the action
            // followed by the path.
            EXPECT_EQ(
                std::string(e.what()).rfind(std::string(c.what) + platform::pathText(missing), 0),
                0u)
                << e.what();
        }
    }
}

}  // namespace
