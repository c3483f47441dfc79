// The command line: what it accepts, and refusals that never touch the port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/flasher/cli.h"
#include "tools/flasher/image.h"
#include "tools/flasher/options.h"

namespace flasher {
namespace {

TEST(CommandLine, TheBridgesVectorAndCommonForms) {
    auto cl = parseCommandLine({"--chip", "esp32c3", "--port", "COM5", "--baud", "460800",
                                "write_flash", "--erase-all", "0x0000", "fw.bin"});
    EXPECT_EQ(cl.action, CommandLine::Action::writeFlash);
    EXPECT_EQ(cl.port, "COM5");
    EXPECT_EQ(cl.baud, 460800u);
    EXPECT_TRUE(cl.eraseAll);
    EXPECT_EQ(cl.files, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "fw.bin"}}));
    EXPECT_EQ(cl.before, Before::defaultReset);
    EXPECT_EQ(cl.after, After::hardReset);
    EXPECT_TRUE(cl.compress);

    cl = parseCommandLine({"-p", "/dev/ttyACM0", "-b=921600", "--before", "usb_reset",
                           "--after=no_reset", "write_flash", "-z", "--flash_mode", "keep", "0x0",
                           "boot.bin", "0x8000", "part.bin", "65536", "app.bin"});
    EXPECT_EQ(cl.before, Before::usbReset);
    EXPECT_EQ(cl.after, After::noReset);
    EXPECT_FALSE(cl.eraseAll);
    EXPECT_TRUE(cl.compress);
    EXPECT_FALSE(parseCommandLine({"-p", "P", "write_flash", "-u", "0", "a.bin"}).compress);
    EXPECT_FALSE(parseCommandLine({"-p", "P", "write_flash", "--no-comp", "0", "a.bin"}).compress);
    EXPECT_EQ(cl.files, (std::vector<std::pair<std::uint32_t, std::string>>{
                            {0, "boot.bin"}, {0x8000, "part.bin"}, {0x10000, "app.bin"}}));

    EXPECT_EQ(parseCommandLine({"--help"}).action, CommandLine::Action::help);
    EXPECT_EQ(parseCommandLine({"version"}).action, CommandLine::Action::version);
    EXPECT_EQ(parseCommandLine({"--version"}).action, CommandLine::Action::version);
    EXPECT_EQ(parseCommandLine({"--po", "x", "--before", "no_reset", "erase_flash"}).action,
              CommandLine::Action::eraseFlash);
}

// Writes files for the refusal cases and removes them afterwards.
class CliRefusal : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("flasher-cli-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::string image(64, '\0');
        image[0] = '\xE9';
        image[12] = 5;
        write("c3.bin", image);
        image[12] = 9;  // an ESP32-S3 image
        write("s3.bin", image);
        write("data.bin", std::string(64, '\x42'));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(path(name), std::ios::binary) << data;
    }

    int run(std::vector<std::string> args) {
        Environment env;
        env.out = [this](const std::string& l) { lines.push_back(l); };
        env.err = env.out;
        env.usbProductId = [](const std::string&) { return std::nullopt; };
        env.open = [this](const std::string&) -> std::unique_ptr<Link> {
            ++opened;
            throw std::runtime_error("port opened");
        };
        return runCommandLine(args, env);
    }

    std::filesystem::path dir_;
    std::vector<std::string> lines;
    int opened = 0;
};

TEST_F(CliRefusal, BadCommandLinesAndFilesNeverOpenThePort) {
    const std::vector<std::vector<std::string>> cases = {
        {"--chip", "esp32", "--port", "P", "write_flash", "0", path("c3.bin")},
        {"--chip", "esp32c3", "--port", "P", "--frobnicate", "write_flash", "0", path("c3.bin")},
        {"--port", "P", "write_flash", "0", path("missing.bin")},
        {"--port", "P", "write_flash", "0", path("s3.bin")},
        {"--port", "P", "write_flash", "0", path("data.bin")},
        {"--port", "P", "write_flash", "0x100", path("c3.bin")},
        {"--port", "P", "write_flash", "0", path("c3.bin"), "0x10"},
        {"--port", "P", "--baud", "fast", "write_flash", "0", path("c3.bin")},
        {"--port", "P", "--before", "sometimes", "write_flash", "0", path("c3.bin")},
        {"--port", "P", "write_flash", "--flash_mode", "dio", "0", path("c3.bin")},
        {"--port", "P", "write_flash", "-z", "-u", "0", path("c3.bin")},
        {"--port", "P", "read_flash", "0", "16", path("out.bin")},
        {"write_flash", "0", path("c3.bin")},
    };
    for (const auto& args : cases) {
        lines.clear();
        EXPECT_EQ(run(args), 2) << ::testing::PrintToString(args);
        EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("error")))
            << ::testing::PrintToString(args);
    }
    EXPECT_EQ(opened, 0);
}

TEST_F(CliRefusal, APortThatCannotOpenIsAFatalErrorLine) {
    EXPECT_EQ(run({"--chip", "esp32c3", "--port", "P", "--baud", "115200", "write_flash",
                   "--erase-all", "0x0000", path("c3.bin")}),
              1);
    EXPECT_EQ(opened, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "A fatal error occurred: port opened");
    // Only the failure line says "error".
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_THAT(lines[i], ::testing::Not(::testing::HasSubstr("error")));
    }
}

TEST(ImageLayout, OverlapsAndFlashEnd) {
    std::vector<FlashFile> files{{0, "a", std::string(0x1004, '\0')},
                                 {0x2000, "b", std::string(0x100, '\0')}};
    EXPECT_NO_THROW(checkLayout(files, 0x400000));
    files[1].address = 0x1000;  // shares the sector a's tail is written into
    EXPECT_THROW(checkLayout(files, 0x400000), ImageRefused);
    files[1].address = 0x3FF000;
    files[1].data = std::string(0x1004, '\0');  // runs past 4 MiB
    EXPECT_THROW(checkLayout(files, 0x400000), ImageRefused);
}

}  // namespace
}  // namespace flasher
