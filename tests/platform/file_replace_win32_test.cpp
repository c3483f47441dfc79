#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_replace.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct Handle {
    HANDLE h;
    ~Handle() { CloseHandle(h); }
};

Handle openForReading(const fs::path& p, DWORD share) {
    return {CreateFileW(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)};
}

std::string readSome(HANDLE h) {
    char buffer[16];
    DWORD n = 0;
    ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    return std::string(buffer, n);
}

// A reader that allows deletion keeps reading the old image. Windows 10 puts the new one in
// place at once; systems without POSIX renames (Wine among them) refuse. Either way nothing is
// half done: the image is the old or the new file whole.
TEST(FileReplace, AnImageThatAReaderHoldsOpenIsReplacedWholeOrNotAtAll) {
    support::TempFolder folder("qorvex-replace-open");
    const fs::path dir = folder.path();
    std::ofstream(dir / "image.bin", std::ios::binary) << "old";
    std::ofstream(dir / "image.bin.new", std::ios::binary) << "new";
    bool replaced = true;
    {
        Handle reader = openForReading(dir / "image.bin",
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
        try {
            platform::replaceFile(dir / "image.bin.new", dir / "image.bin");
        } catch (const std::system_error&) {
            replaced = false;
        }
        EXPECT_EQ(readSome(reader.h), "old");
    }
    EXPECT_EQ(fs::exists(dir / "image.bin.new"), !replaced);
    {
        std::ifstream in(dir / "image.bin", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, replaced ? "new" : "old");
    }
}

// A reader that forbids deletion (as C runtime opens do) makes the replace fail cleanly.
TEST(FileReplace, ReportsAnImageLockedByAReaderAndLeavesBothFiles) {
    support::TempFolder folder("qorvex-replace-locked");
    const fs::path dir = folder.path();
    std::ofstream(dir / "image.bin", std::ios::binary) << "old";
    std::ofstream(dir / "image.bin.new", std::ios::binary) << "new";
    {
        Handle reader = openForReading(dir / "image.bin", FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
        EXPECT_THROW(platform::replaceFile(dir / "image.bin.new", dir / "image.bin"),
                     std::system_error);
        EXPECT_EQ(readSome(reader.h), "old");
    }
    EXPECT_TRUE(fs::exists(dir / "image.bin.new"));
}

}  // namespace
