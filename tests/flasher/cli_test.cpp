// The command line: what it accepts, and refusals that never touch the port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/flasher/fake_link.h"
#include "tests/flasher/fake_rom.h"
#include "tests/support/temp_folder.h"
#include "tools/flasher/cli.h"
#include "tools/flasher/image.h"
#include "tools/flasher/options.h"
#include "tools/flasher/usb_port.h"

namespace flasher {
namespace {

// The first vector mixes long options with a flash address in hex. Its defaults are checked too:
// default reset before, hard reset after, compression on and the stub used.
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
    EXPECT_TRUE(cl.stub);

    // Short options, `=` forms for both a short and a long option, and `--flash_mode keep` are
    // accepted. The last address is decimal: 65536 becomes 0x10000.
    cl = parseCommandLine({"-p", "/dev/ttyACM0", "-b=921600", "--before", "usb_reset",
                           "--after=no_reset", "write_flash", "-z", "--flash_mode", "keep", "0x0",
                           "boot.bin", "0x8000", "part.bin", "65536", "app.bin"});
    EXPECT_EQ(cl.before, Before::usbReset);
    EXPECT_EQ(cl.after, After::noReset);
    EXPECT_FALSE(cl.eraseAll);
    EXPECT_TRUE(cl.compress);
    // Both -u and --no-comp turn compression off, while -z leaves it on.
    EXPECT_FALSE(parseCommandLine({"-p", "P", "write_flash", "-u", "0", "a.bin"}).compress);
    EXPECT_FALSE(parseCommandLine({"-p", "P", "write_flash", "--no-comp", "0", "a.bin"}).compress);
    EXPECT_EQ(cl.files, (std::vector<std::pair<std::uint32_t, std::string>>{
                            {0, "boot.bin"}, {0x8000, "part.bin"}, {0x10000, "app.bin"}}));

    // The stub can be refused before the command as --no-stub or after it as --no_stub, and the
    // usage and help text both list the option.
    EXPECT_FALSE(parseCommandLine({"-p", "P", "--no-stub", "write_flash", "0", "a.bin"}).stub);
    EXPECT_FALSE(parseCommandLine({"-p", "P", "erase_flash", "--no_stub"}).stub);
    EXPECT_THAT(usageLine(), ::testing::HasSubstr("[--no-stub]"));
    EXPECT_THAT(helpText(), ::testing::HasSubstr("  --no-stub  "));

    EXPECT_EQ(parseCommandLine({"--help"}).action, CommandLine::Action::help);
    EXPECT_EQ(parseCommandLine({"version"}).action, CommandLine::Action::version);
    EXPECT_EQ(parseCommandLine({"--version"}).action, CommandLine::Action::version);
    // The shortened --po with its value still leaves erase_flash as the action.
    EXPECT_EQ(parseCommandLine({"--po", "x", "--before", "no_reset", "erase_flash"}).action,
              CommandLine::Action::eraseFlash);
}

// Writes files for the refusal cases and removes them afterwards.
class CliRefusal : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random seed and the test name together give each test its own folder, so files from
        // one case never leak into another.
        dir_ = std::filesystem::temp_directory_path() /
               ("flasher-cli-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // The 64-byte images differ only at byte 12, where the S3 value marks the image for
        // another chip. data.bin lacks the leading 0xE9 byte, so it is not an image at all.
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
        // The temporary stream closes at the end of the statement, so the file is complete before
        // run reads it.
        std::ofstream(path(name), std::ios::binary) << data;
    }

    // Output and error lines go into one list. Opening the port counts the attempt and then
    // throws, so any case that gets as far as the port shows up in `opened` and fails.
    int run(std::vector<std::string> args) {
        Environment env;
        env.out = [this](const std::string& l) { lines.push_back(l); };
        env.err = env.out;
        env.usbJtag = [](const std::string&) { return std::nullopt; };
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

// The cases are: a different chip, an unknown option, a missing file, an S3 image, a non-image
// file, an address of 0x100, an address with no file, a bad baud, a bad --before value, a flash
// mode other than keep, -z with -u, read_flash, and no port. Each one must end with exit code 2
// and a line containing "error".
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
        // Lines are cleared per case so each error check sees only that case's output.
        lines.clear();
        EXPECT_EQ(run(args), 2) << ::testing::PrintToString(args);
        EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("error")))
            << ::testing::PrintToString(args);
    }
    // After all refusals the port was never opened, so these checks happen before any board
    // contact.
    EXPECT_EQ(opened, 0);
}

TEST_F(CliRefusal, APortThatCannotOpenIsAFatalErrorLine) {
    // The exception text from the open attempt is appended to "A fatal error occurred: ", and the
    // exit code is 1, not the 2 of refusals.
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

TEST_F(CliRefusal, APortThatVanishesDuringTheWriteSaysTheBoardWasDisconnected) {
    std::string image(24, '\0');
    image[0] = '\xE9';
    image[12] = 5;
    // A 24-byte header padded to 0x2000 bytes. With -u this is sent as uncompressed data blocks,
    // so the write spans several blocks.
    image.resize(0x2000, '\x33');
    write("big.bin", image);
    testing::FakeTime time;
    int blocks = 0;
    const auto chip = testing::healthyChip({});
    Environment env;
    env.out = [this](const std::string& l) { lines.push_back(l); };
    env.err = env.out;
    env.time = &time;
    env.usbJtag = [](const std::string&) { return std::nullopt; };
    env.open = [&](const std::string&) -> std::unique_ptr<Link> {
        return std::make_unique<testing::FakeLink>(time, [&](const testing::Request& r) {
            const bool data = r.op == op::flashData || r.op == op::flashDeflData;
            // The first data block succeeds and the second throws, so at least one "Writing at 0x"
            // line appears before the failure.
            if (data && ++blocks == 2) {
                throw BoardDisconnected(std::make_error_code(std::errc::io_error),
                                        "the board was disconnected");
            }
            return chip(r);
        });
    };
    // The thrown text starts in lower case while the expected line starts "The board was
    // disconnected (", so the command line writes its own wording for this exception.
    EXPECT_EQ(runCommandLine({"--port", "P", "write_flash", "-u", "0x0", path("big.bin")}, env), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(),
                ::testing::StartsWith("A fatal error occurred: The board was disconnected ("));
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("Writing at 0x")));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_THAT(lines[i], ::testing::Not(::testing::HasSubstr("error")));
    }
}

TEST_F(CliRefusal, TheStubIsUploadedUnlessNoStubIsGiven) {
    const std::string code(0x100, '\x13');
    // A stub of one 0x100-byte segment at its entry address; FakeRom keeps what is uploaded in
    // `mem`.
    const StubSegment segments[] = {{0x40380000, code}};
    const StubImage stub{0x40380000, segments};
    std::string image(24, '\0');
    image[0] = '\xE9';
    image[12] = 5;
    image.resize(0x2000, '\x33');
    write("fw.bin", image);
    // Runs the same write twice on fresh fakes. Without --no-stub the ROM receives the stub, runs
    // it and prints "Stub running..." exactly once; with it, nothing is uploaded. Both runs must
    // still verify the hash.
    for (const bool noStub : {false, true}) {
        testing::FakeTime time;
        testing::FakeRom rom;
        Environment env;
        env.out = [this](const std::string& l) { lines.push_back(l); };
        env.err = env.out;
        env.time = &time;
        env.stub = &stub;
        env.usbJtag = [](const std::string&) { return std::nullopt; };
        env.open = [&](const std::string&) -> std::unique_ptr<Link> {
            return std::make_unique<testing::FakeLink>(time, rom.script());
        };
        lines.clear();
        std::vector<std::string> args = {"--port", "P", "write_flash", "0x0", path("fw.bin")};
        // --no-stub goes before --port here, so its position among the options does not matter.
        if (noStub) args.insert(args.begin(), "--no-stub");
        ASSERT_EQ(runCommandLine(args, env), 0) << ::testing::PrintToString(lines);
        EXPECT_EQ(rom.mem.empty(), noStub);
        EXPECT_EQ(rom.stubRunning(), !noStub);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stub running..."), noStub ? 0 : 1);
        EXPECT_THAT(lines, ::testing::Contains("Hash of data verified."));
    }
}

TEST(UsbPort, TheHostTellsByTheListedPortsUsbIds) {
    support::TempFolder dir("flasher-ports");
    const auto device = dir.put("ttyACM0", "");
    std::filesystem::create_directories(dir.path() / "by-id");
    std::error_code linkError;
    // The error is captured instead of thrown, so a host that cannot make links skips only the
    // link case.
    std::filesystem::create_symlink(device, dir.path() / "by-id" / "usb-Espressif", linkError);

    const std::vector<platform::PortRecord> ports = {
        {"ttyACM0", device.string(), "USB JTAG/serial debug unit", "Espressif", 0x303A, 0x1001},
        {"COM5", "COM5", "USB JTAG/serial debug unit (COM5)", "Espressif", 0x303A, 0x1001},
        {"COM7", "COM7", "USB-SERIAL CH340 (COM7)", "wch.cn", 0x1A86, 0x7523},
        {"COM8", "COM8", "Espressif, another product (COM8)", "Espressif", 0x303A, 0x0002},
        {"ttyS0", "/dev/ttyS0", "ttyS0", "", std::nullopt, std::nullopt},
    };
    struct Case {
        std::string port;
        std::optional<bool> usbJtag;
    };
    std::vector<Case> cases = {
        {device.string(), true},
        {"ttyACM0", true},
        {"COM5", true},
        {"\\\\.\\COM5", true},
        {"\\\\.\\com5", true},
        {"com7", false},
        {"COM8", false},
        {"COM51", std::nullopt},       // not listed
        {"/dev/ttyS0", std::nullopt},  // no USB ids
        {(dir.path() / "elsewhere").string(), std::nullopt},
    };
    // Links need a right that Windows gives few users.
    if (!linkError) cases.push_back({(dir.path() / "by-id" / "usb-Espressif").string(), true});
    // The by-id link is expected to resolve to the listed device path.
    for (const auto& c : cases) EXPECT_EQ(usbJtagByHost(c.port, ports), c.usbJtag) << c.port;
}

TEST(ImageLayout, OverlapsAndFlashEnd) {
    // File a is 0x1004 bytes at 0, so its last four bytes fall into the sector starting at 0x1000;
    // b at 0x2000 begins after that sector.
    std::vector<FlashFile> files{{0, "a", std::string(0x1004, '\0')},
                                 {0x2000, "b", std::string(0x100, '\0')}};
    EXPECT_NO_THROW(checkLayout(files, 0x400000));
    files[1].address = 0x1000;  // shares the sector a's tail is written into
    EXPECT_THROW(checkLayout(files, 0x400000), ImageRefused);
    // At 0x3FF000 a 0x1004-byte file ends at 0x400004, four bytes past the 0x400000 flash end, so
    // it is refused.
    files[1].address = 0x3FF000;
    files[1].data = std::string(0x1004, '\0');  // runs past 4 MiB
    EXPECT_THROW(checkLayout(files, 0x400000), ImageRefused);
}

}  // namespace
}  // namespace flasher
