// The option table: defaults from the environment, the four exclusive pairs, prefixes of long
// options, options after positional arguments, usage errors and the help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/pyboard/run_main.h"
#include "tools/pyboard/cli_options.h"

namespace {

using pyboard::CliSettings;
using pyboard::parse_command_line;
using testing::HasSubstr;

// Parses `args`, capturing the console; the status of an exit request, or -1.
struct Parsed {
    CliSettings settings;
    int status = -1;
    std::string out, err;
};

Parsed parse(const std::vector<std::string>& args) {
    Parsed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        p.settings = parse_command_line(args);
    } catch (const pyboard::ExitRequest& request) {
        p.status = request.status();
    }
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

class Options : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* name :
             {"PYBOARD_DEVICE", "PYBOARD_BAUDRATE", "PYBOARD_USER", "PYBOARD_PASSWORD"}) {
            unsetenv(name);
        }
    }
    void TearDown() override { SetUp(); }
};

TEST_F(Options, DefaultsAndTheEnvironmentReadAtEveryCall) {
    const CliSettings d = parse({}).settings;
    EXPECT_EQ(d.device, "/dev/ttyACM0");
    EXPECT_EQ(d.baudrate, "115200");
    EXPECT_EQ(d.user, "micro");
    EXPECT_EQ(d.password, "quartz");
    EXPECT_FALSE(d.command);
    EXPECT_EQ(d.wait, 0);
    EXPECT_TRUE(d.soft_reset && d.exclusive && d.reset);
    EXPECT_FALSE(d.follow);
    EXPECT_FALSE(d.filesystem);
    EXPECT_TRUE(d.files.empty());

    setenv("PYBOARD_DEVICE", "/dev/ttyUSB3", 1);
    setenv("PYBOARD_BAUDRATE", "9600", 1);
    setenv("PYBOARD_USER", "admin", 1);
    setenv("PYBOARD_PASSWORD", "secret", 1);
    const CliSettings e = parse({}).settings;
    EXPECT_EQ(e.device, "/dev/ttyUSB3");
    EXPECT_EQ(e.baudrate, "9600");
    EXPECT_EQ(e.user, "admin");
    EXPECT_EQ(e.password, "secret");
    // Options win over the environment.
    EXPECT_EQ(parse({"-d", "COM5", "-p", "given"}).settings.device, "COM5");
    EXPECT_EQ(parse({"-d", "COM5", "-p", "given"}).settings.password, "given");
}

TEST_F(Options, TheBridgesVector) {
    const CliSettings s =
        parse({"--no-soft-reset", "--device", "/dev/ttyUSB0", "-f", "cp", "tempcode/main.py", ":"})
            .settings;
    EXPECT_EQ(s.device, "/dev/ttyUSB0");
    EXPECT_FALSE(s.soft_reset);
    EXPECT_FALSE(s.follow);
    EXPECT_TRUE(s.exclusive && s.reset && s.filesystem);
    EXPECT_EQ(s.files, (std::vector<std::string>{"cp", "tempcode/main.py", ":"}));
}

TEST_F(Options, EveryOptionSetsItsSetting) {
    const CliSettings s = parse({"-d", "1.2.3.4", "-b", "9600", "-u", "u", "-p", "pw", "-c", "",
                                 "-w", "3", "--follow", "--no-exclusive", "--no-reset"})
                              .settings;
    EXPECT_EQ(s.device, "1.2.3.4");
    EXPECT_EQ(s.baudrate, "9600");
    EXPECT_EQ(s.user, "u");
    EXPECT_EQ(s.password, "pw");
    EXPECT_EQ(s.command, "");
    EXPECT_EQ(s.wait, 3);
    EXPECT_EQ(s.follow, true);
    EXPECT_FALSE(s.exclusive);
    EXPECT_FALSE(s.reset);
    EXPECT_EQ(parse({"--no-follow"}).settings.follow, false);
}

TEST_F(Options, PrefixesAndOptionsAfterPositionals) {
    const CliSettings s = parse({"a.py", "--dev", "COM7", "b.py", "--no-s", "--fo"}).settings;
    EXPECT_EQ(s.device, "COM7");
    EXPECT_FALSE(s.soft_reset);
    EXPECT_EQ(s.follow, true);
    EXPECT_EQ(s.files, (std::vector<std::string>{"a.py", "b.py"}));
    // The positional list is no option: "--fi" can only mean --filesystem.
    for (const char* prefix : {"--fi", "--file", "--files"}) {
        const CliSettings f = parse({prefix, "ls"}).settings;
        EXPECT_TRUE(f.filesystem) << prefix;
        EXPECT_EQ(f.files, (std::vector<std::string>{"ls"})) << prefix;
    }
}

TEST_F(Options, ARepeatedOptionTakesItsLastValue) {
    const Parsed p = parse({"-d", "COM1", "a.py", "--device", "COM2", "-w", "1", "-w", "4",
                            "--no-follow", "--no-follow", "-f", "-f", "b.py"});
    EXPECT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.settings.device, "COM2");
    EXPECT_EQ(p.settings.wait, 4);
    EXPECT_EQ(p.settings.follow, false);
    EXPECT_TRUE(p.settings.filesystem);
    EXPECT_EQ(p.settings.files, (std::vector<std::string>{"a.py", "b.py"}));
    // A repeat does not hide the other option of a pair.
    EXPECT_EQ(parse({"--follow", "--no-follow", "--follow"}).status, 2);
}

TEST_F(Options, UsageErrorsEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> faults = {
        {"--soft-reset", "--no-soft-reset"},
        {"--follow", "--no-follow"},
        {"--exclusive", "--no-exclusive"},
        {"--reset", "--no-reset"},
        {"-w", "soon"},
        {"--no"},  // ambiguous prefix
        {"--bogus"},
        {"-d"},  // value missing
    };
    for (const auto& args : faults) {
        SCOPED_TRACE(args.front());
        const Parsed p = parse(args);
        EXPECT_EQ(p.status, 2);
        EXPECT_THAT(p.err, testing::StartsWith("usage: pyboard "));
        EXPECT_THAT(p.err, HasSubstr("\npyboard: error: "));
        EXPECT_EQ(p.out, "");
    }
    EXPECT_THAT(parse({"--no-reset", "--reset"}).err, HasSubstr("--no-reset"));
}

TEST_F(Options, HelpShowsEveryHelpTextAndEndsWithStatusZero) {
    const Parsed p = parse({"x.py", "--he"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    for (const char* text : {
             "usage: pyboard ",
             "Run scripts on the pyboard.",
             "input files",
             "the serial device or the IP address of the pyboard",
             "the baud rate of the serial device",
             "the telnet login username",
             "the telnet login password",
             "program passed in as string",
             "seconds to wait for USB connected board to become available",
             "Whether to perform a soft reset when connecting to the board [default]",
             "follow the output after running the scripts [default if no scripts given]",
             "Open the serial device for exclusive access [default]",
             "Whether to perform a reset before disconnect from the board [default]",
             "perform a filesystem action: cp local :device | cp :device local | cat path | "
             "ls [path] | rm path | mkdir path | rmdir path | touch path",
             "--no-soft-reset",
             "--no-follow",
             "--no-exclusive",
             "--no-reset",
         }) {
        EXPECT_THAT(p.out, HasSubstr(text));
    }
    EXPECT_EQ(p.out, pyboard::help_text());
}

TEST_F(Options, MainReportsUsageBeforeOpeningAnything) {
    const MainResult r = runMain({"--follow", "--no-follow", "-d", "/nonexistent/port"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

}  // namespace
