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

// Sets or (with no value) removes an environment variable, on either system.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");  // an empty value removes it
#else
    // The overwrite flag 1 lets a test set the same variable twice, as the defaults test does
    // after the fixture has cleared it.
    value ? setenv(name, value, 1) : unsetenv(name);
#endif
}

// Parses `args`, capturing the console; the status of an exit request, or -1.
struct Parsed {
    CliSettings settings;
    // The tests read 0 as the help exit and 2 as a usage error; -1 means parse_command_line
    // returned settings normally.
    int status = -1;
    std::string out, err;
};

// Both streams are captured before the call and read back after the try, so help text and usage
// errors are collected on the exit path as well as the normal one.
Parsed parse(const std::vector<std::string>& args) {
    Parsed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        // On an exit request `settings` keeps its default-constructed value, so tests that expect
        // an exit check only `status`, `out` and `err`.
        p.settings = parse_command_line(args);
    } catch (const pyboard::ExitRequest& request) {
        p.status = request.status();
    }
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// The four PYBOARD_ variables are cleared before and after each test, so the built-in defaults are
// seen and a variable set by one test cannot leak into the next.
class Options : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* name :
             {"PYBOARD_DEVICE", "PYBOARD_BAUDRATE", "PYBOARD_USER", "PYBOARD_PASSWORD"}) {
            setEnv(name, nullptr);
        }
    }
    // Clearing is the same work on the way in and out, so SetUp is reused.
    void TearDown() override { SetUp(); }
};

TEST_F(Options, DefaultsAndTheEnvironmentReadAtEveryCall) {
    // With the fixture's empty environment these are the built-in values.
    const CliSettings d = parse({}).settings;
    EXPECT_EQ(d.device, "/dev/ttyACM0");
    EXPECT_EQ(d.baudrate, "115200");
    EXPECT_EQ(d.user, "micro");
    EXPECT_EQ(d.password, "quartz");
    // No -c gives a command that tests false, while an explicit `-c ""` gives a set, empty
    // command, as the next test shows.
    EXPECT_FALSE(d.command);
    EXPECT_EQ(d.wait, 0);
    EXPECT_TRUE(d.soft_reset && d.exclusive && d.reset);
    EXPECT_FALSE(d.follow);
    EXPECT_FALSE(d.filesystem);
    EXPECT_TRUE(d.files.empty());

    setEnv("PYBOARD_DEVICE", "/dev/ttyUSB3");
    setEnv("PYBOARD_BAUDRATE", "9600");
    setEnv("PYBOARD_USER", "admin");
    setEnv("PYBOARD_PASSWORD", "secret");
    // This second parse sees variables set after the first one, so the environment is read again
    // on each call and not kept from earlier.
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
    // The arguments mirror an upload: -f takes no value, so "cp", the source and ":" all become
    // positional files.
    const CliSettings s =
        parse({"--no-soft-reset", "--device", "/dev/ttyUSB0", "-f", "cp", "tempcode/main.py", ":"})
            .settings;
    EXPECT_EQ(s.device, "/dev/ttyUSB0");
    EXPECT_FALSE(s.soft_reset);
    // The help calls follow the default when no scripts are given, but parse({}) also yields
    // false, so that choice is not made by the parser.
    EXPECT_FALSE(s.follow);
    EXPECT_TRUE(s.exclusive && s.reset && s.filesystem);
    EXPECT_EQ(s.files, (std::vector<std::string>{"cp", "tempcode/main.py", ":"}));
}

TEST_F(Options, EveryOptionSetsItsSetting) {
    // An empty string after -c is still taken as its value.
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
    // "--dev", "--no-s" and "--fo" are each the start of exactly one long option, and options
    // after positionals are still parsed; the positionals are gathered in their order.
    const CliSettings s = parse({"a.py", "--dev", "COM7", "b.py", "--no-s", "--fo"}).settings;
    EXPECT_EQ(s.device, "COM7");
    EXPECT_FALSE(s.soft_reset);
    EXPECT_EQ(s.follow, true);
    EXPECT_EQ(s.files, (std::vector<std::string>{"a.py", "b.py"}));
    // The positional list is no option: "--fi" can only mean --filesystem.
    for (const char* prefix : {"--fi", "--file", "--files"}) {
        // "--files" is still a prefix of "--filesystem", so each form sets the flag and leaves
        // "ls" as the only file.
        const CliSettings f = parse({prefix, "ls"}).settings;
        EXPECT_TRUE(f.filesystem) << prefix;
        EXPECT_EQ(f.files, (std::vector<std::string>{"ls"})) << prefix;
    }
}

TEST_F(Options, ARepeatedOptionTakesItsLastValue) {
    // "a.py" sits between the two device options and is still collected; the later -d and -w
    // values win, and a repeated -f or --no-follow is no error.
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
    // Each list ends in a usage error, whether a pair conflict, a bad int, an ambiguous or unknown
    // option, or a missing value.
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
        // Only the first argument labels the trace, for example "--soft-reset" for the first case.
        SCOPED_TRACE(args.front());
        const Parsed p = parse(args);
        EXPECT_EQ(p.status, 2);
        // The usage line comes first and the error line follows it, all on stderr, with stdout
        // left empty.
        EXPECT_THAT(p.err, testing::StartsWith("usage: pyboard "));
        EXPECT_THAT(p.err, HasSubstr("\npyboard: error: "));
        EXPECT_EQ(p.out, "");
    }
    // The later option is reported as not allowed with the earlier one, so "--no-reset" appears in
    // the message as the earlier option.
    EXPECT_THAT(parse({"--no-reset", "--reset"}).err, HasSubstr("--no-reset"));
}

TEST_F(Options, HelpShowsEveryHelpTextAndEndsWithStatusZero) {
    // Help is reached through the prefix "--he" and after a positional, and exits with 0 and
    // nothing on stderr.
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
    // The printed help is exactly help_text(), so the texts listed above are pinned in that
    // function's result too.
    EXPECT_EQ(p.out, pyboard::help_text());
}

TEST_F(Options, FormsOfTheCommonParser) {
    struct Case {
        std::vector<std::string> args;
        std::string device;
        int wait;
        std::vector<std::string> files;
    };
    // Worked forms: a value attached with or without "=" (only the first "=" splits, so "a=b"
    // stays whole), bundled short options where -f is a flag and the next letter takes the rest,
    // "-1" and " +7 " read as ints, a text with a space or a lone "-" or "-5" not taken as
    // options, and "--" turning everything after it into files.
    const std::vector<Case> cases = {
        {{"-dCOM5"}, "COM5", 0, {}},
        {{"-d=COM5"}, "COM5", 0, {}},
        {{"-d="}, "", 0, {}},
        {{"--device=COM5"}, "COM5", 0, {}},
        {{"--dev=a=b"}, "a=b", 0, {}},
        {{"-fw3", "ls"}, "/dev/ttyACM0", 3, {"ls"}},
        {{"-fdCOM5", "ls"}, "COM5", 0, {"ls"}},
        {{"-w", "-1"}, "/dev/ttyACM0", -1, {}},  // a negative number is a value
        {{"-w", " +7 "}, "/dev/ttyACM0", 7, {}},
        {{"-d", "-x y"}, "-x y", 0, {}},  // a text with a space is no option
        {{"-", "-5", "x.py"}, "/dev/ttyACM0", 0, {"-", "-5", "x.py"}},
        {{"--", "-d", "--help"}, "/dev/ttyACM0", 0, {"-d", "--help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.status, -1) << p.err;
        EXPECT_EQ(p.settings.device, c.device);
        EXPECT_EQ(p.settings.wait, c.wait);
        EXPECT_EQ(p.settings.files, c.files);
    }
    // The table checks no filesystem flag, so this shows that the -f in the bundle "-fw3" is still
    // applied.
    EXPECT_TRUE(parse({"-fw3"}).settings.filesystem);
}

TEST_F(Options, UsageErrorMessages) {
    // "-f" and "--" are not taken as the value of -d; 99999999999 does not fit an int and is
    // reported like a non-number; flags given an explicit value are rejected; the ambiguous list
    // follows the order of the option table.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"-x"}, "unrecognized arguments: -x"},
        {{"-d"}, "argument -d/--device: expected one argument"},
        {{"-d", "-f"}, "argument -d/--device: expected one argument"},
        {{"--dev", "--"}, "argument -d/--device: expected one argument"},
        {{"-w", "soon"}, "argument -w/--wait: invalid int value: 'soon'"},
        {{"-w", "99999999999"}, "argument -w/--wait: invalid int value: '99999999999'"},
        {{"--no"},
         "ambiguous option: --no could match --no-soft-reset, --no-follow, "
         "--no-exclusive, --no-reset"},
        {{"--help=3"}, "argument -h/--help: ignored explicit argument '3'"},
        {{"-f3"}, "argument -f/--filesystem: ignored explicit argument '3'"},
        {{"--follow", "--fo", "--no-f"},
         "argument --no-follow: not allowed with argument --follow"},
    };
    // The usage line is the first line of help_text(), so each error text is that line, "pyboard:
    // error: ", the message and a newline.
    const std::string usage = pyboard::help_text().substr(0, pyboard::help_text().find('\n'));
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Parsed p = parse(args);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err, usage + "\npyboard: error: " + message + "\n");
    }
}

// Arguments are handled in order, so help stops the parse before a later fault is seen, and an
// earlier fault stops it before help: "--bogus --help" gives 2, "--help --bogus" gives 0.
TEST_F(Options, TheFirstOfHelpAndUsageErrorDecides) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{"--help", "--bogus"}, 0},
        {{"-h", "-w", "x"}, 0},
        {{"-h", "--follow", "--no-follow"}, 0},
        {{"-fh", "-d"}, 0},
        {{"--bogus", "--help"}, 2},
        {{"-w", "x", "-h"}, 2},
        {{"--follow", "--no-follow", "--he"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.status, c.status);
        // Status 0 means output on stdout only, and status 2 means output on stderr only.
        EXPECT_EQ(p.out.empty(), c.status != 0);
        EXPECT_EQ(p.err.empty(), c.status == 0);
    }
}

TEST_F(Options, HelpLayout) {
    const std::string help = pyboard::help_text();
    // Help text starts at column 24; "-d DEVICE, --device DEVICE" is too long for that column, so
    // its text moves to the next line, indented 24 spaces.
    EXPECT_THAT(help, testing::StartsWith(
                          "usage: pyboard [-h] [-d DEVICE] [-b BAUDRATE] [-u USER] [-p PASSWORD] "
                          "[-c COMMAND] [-w WAIT] [--soft-reset | --no-soft-reset] "
                          "[--follow | --no-follow] [--exclusive | --no-exclusive] "
                          "[--reset | --no-reset] [-f] [files ...]\n\n"
                          "Run scripts on the pyboard.\n\n"
                          "positional arguments:\n"
                          "  files                 input files\n\n"
                          "options:\n"
                          "  -h, --help            show this help message and exit\n"
                          "  -d DEVICE, --device DEVICE\n"
                          "                        the serial device or the IP address of the "
                          "pyboard\n"));
    // "  -u USER, --user USER" is 22 characters, so two spaces bring the text to column 24 on the
    // same line.
    EXPECT_THAT(help, HasSubstr("\n  -u USER, --user USER  the telnet login username\n"));
    // --no-soft-reset has no text of its own, so its line ends right after the name.
    EXPECT_THAT(help, HasSubstr("\n  --no-soft-reset\n  --follow              follow"));
    EXPECT_THAT(help, testing::EndsWith("rmdir path | touch path\n"));
    // A name-only line such as --no-soft-reset must not carry padding.
    EXPECT_EQ(help.find(" \n"), std::string::npos) << "a line ends with a space";
}

TEST_F(Options, MainReportsUsageBeforeOpeningAnything) {
    // The conflicting pair comes before a device that does not exist; an empty stdout shows that
    // the run stopped before the "failed to access" line that opening would print.
    const MainResult r = runMain({"--follow", "--no-follow", "-d", "/nonexistent/port"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

}  // namespace
