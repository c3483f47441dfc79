#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/file_replace.h"

namespace {

namespace fs = std::filesystem;

// Named by the test and a random number: test processes run in parallel, and under Wine every
// process may place its objects at the same addresses.
fs::path uniqueFolder() {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    return fs::temp_directory_path() / ("qorvex-replace-" + std::string(test->name()) + "-" +
                                        std::to_string(std::random_device{}()));
}

struct TempFolder {
    fs::path path = uniqueFolder();
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) {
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
