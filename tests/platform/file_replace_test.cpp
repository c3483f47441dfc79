/*
 * Checks platform::replaceFile(source, target). The source's content takes the target's place and
 * the source name is gone afterwards. A missing target is created, and a missing source throws
 * while the target keeps its content. The helpers write and read in binary, so the comparisons see
 * exact bytes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/file_replace.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
    support::TempFolder folder{"qorvex-replace"};
    fs::path path = folder.path();
};

void write(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // replaceFile runs.
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FileReplace, PutsTheNewFileInPlaceOfTheOld) {
    TempFolder dir;
    write(dir.path / "image.bin", "old");
    write(dir.path / "image.bin.new", "new");
    platform::replaceFile(dir.path / "image.bin.new", dir.path / "image.bin");
    EXPECT_EQ(read(dir.path / "image.bin"), "new");
    EXPECT_FALSE(fs::exists(dir.path / "image.bin.new"));
}

TEST(FileReplace, CreatesTheTargetWhenMissing) {
    TempFolder dir;
    write(dir.path / "image.bin.new", "new");
    platform::replaceFile(dir.path / "image.bin.new", dir.path / "image.bin");
    EXPECT_EQ(read(dir.path / "image.bin"), "new");
}

TEST(FileReplace, AMissingSourceIsAnErrorAndLeavesTheTarget) {
    TempFolder dir;
    write(dir.path / "image.bin", "old");
    EXPECT_ANY_THROW(platform::replaceFile(dir.path / "none", dir.path / "image.bin"));
    EXPECT_EQ(read(dir.path / "image.bin"), "old");
}

}  // namespace
