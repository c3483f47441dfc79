// The board tool's option table on the project's own parser, which gives long options their
// unambiguous prefixes on every system.
#include "tools/pyboard/cli_options.h"

#include <string_view>

#include "platform/console.h"
#include "platform/environment.h"
#include "tools/pyboard/defaults.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/option_parser.h"

namespace pyboard {
namespace {

using Kind = OptionParser::Kind;

// The table is built afresh on each use. Each flag shares its trailing number with its no- form,
// and the no- forms carry no help text of their own.
OptionParser optionTable() {
    OptionParser parser("pyboard", "Run scripts on the pyboard.", "files", "input files");
    // clang-format off
    parser.add({'d', "device", Kind::text, "DEVICE",
                "the serial device or the IP address of the pyboard"});
    parser.add({'b', "baudrate", Kind::text, "BAUDRATE", "the baud rate of the serial device"});
    parser.add({'u', "user", Kind::text, "USER", "the telnet login username"});
    parser.add({'p', "password", Kind::text, "PASSWORD", "the telnet login password"});
    parser.add({'c', "command", Kind::text, "COMMAND", "program passed in as string"});
    parser.add({'w', "wait", Kind::integer, "WAIT",
                "seconds to wait for USB connected board to become available"});
    parser.add({0, "soft-reset", Kind::flag, "",
                "Whether to perform a soft reset when connecting to the board [default]", 0});
    parser.add({0, "no-soft-reset", Kind::flag, "", "", 0});
    parser.add({0, "follow", Kind::flag, "",
                "follow the output after running the scripts [default if no scripts given]", 1});
    parser.add({0, "no-follow", Kind::flag, "", "", 1});
    parser.add({0, "exclusive", Kind::flag, "",
                "Open the serial device for exclusive access [default]", 2});
    parser.add({0, "no-exclusive", Kind::flag, "", "", 2});
    parser.add({0, "reset", Kind::flag, "",
                "Whether to perform a reset before disconnect from the board [default]", 3});
    parser.add({0, "no-reset", Kind::flag, "", "", 3});
    parser.add({'f', "filesystem", Kind::flag, "",
                "perform a filesystem action: cp local :device | cp :device local | cat path | "
                "ls [path] | rm path | mkdir path | rmdir path | touch path"});
    // clang-format on
    return parser;
}

}  // namespace

std::string help_text() {
    // Builds a separate parser from the same table, so this matches what the help option prints.
    return optionTable().help();
}

CliSettings parse_command_line(const std::vector<std::string>& args) {
    const OptionParser parser = optionTable();
    OptionParser::Outcome outcome;
    try {
        // A usage error sends the usage line and the error to standard error and leaves with
        // status 2, before any settings are built.
        outcome = parser.parse(args);
    } catch (const UsageError& e) {
        platform::printErrorLine(parser.usage());
        platform::printErrorLine("pyboard: error: " + std::string(e.what()));
        throw ExitRequest(2);
    }
    if (outcome.help) {
        // Line by line, so that each ends as every console line does on this system.
        const std::string help = parser.help();
        // Works on a view of help, so each line is sliced out without copying. For example,
        // "a\nb\n" prints "a" and then "b". The trailing newline leaves the view empty, so no
        // extra blank line is printed.
        std::string_view rest = help;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            platform::printLine(rest.substr(0, end));
            // With no newline left, the whole rest is dropped after printing it, which ends the
            // loop.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        throw ExitRequest(0);
    }

    CliSettings s;
    // The environment supplies the starting values, and options given on the command line override
    // them below.
    s.device = platform::environmentVariableOr("PYBOARD_DEVICE", defaults::device);
    s.baudrate =
        platform::environmentVariableOr("PYBOARD_BAUDRATE", std::to_string(defaults::baudrate));
    s.user = platform::environmentVariableOr("PYBOARD_USER", defaults::user);
    s.password = platform::environmentVariableOr("PYBOARD_PASSWORD", defaults::password);
    // In the order given, so that a repeated option keeps its last value.
    for (const auto& [name, value] : outcome.given) {
        if (name == "device") s.device = value;
        if (name == "baudrate") s.baudrate = value;
        if (name == "user") s.user = value;
        if (name == "password") s.password = value;
        if (name == "command") s.command = value;
        // std::stoi throws on text that is not a number, and nothing here catches that.
        if (name == "wait") s.wait = std::stoi(value);
        // Only the negative forms change these defaults, because soft_reset, exclusive and reset
        // already start true. follow alone has three states, so both of its forms are recorded.
        if (name == "no-soft-reset") s.soft_reset = false;
        if (name == "follow") s.follow = true;
        if (name == "no-follow") s.follow = false;
        if (name == "no-exclusive") s.exclusive = false;
        if (name == "no-reset") s.reset = false;
        if (name == "filesystem") s.filesystem = true;
    }
    // All positionals go to files. The run later treats them as filesystem words when -f is given.
    s.files = std::move(outcome.positionals);
    return s;
}

}  // namespace pyboard
