// The option table on Boost.Program_options: long options may be shortened to any unambiguous
// prefix and may follow the positional arguments.
#include "tools/pyboard/cli_options.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <cstdlib>
#include <sstream>

#include "platform/console.h"
#include "tools/pyboard/errors.h"

namespace pyboard {
namespace {

namespace po = boost::program_options;

constexpr const char* usageLine =
    "usage: pyboard [-h] [-d DEVICE] [-b BAUDRATE] [-u USER] [-p PASSWORD] [-c COMMAND] "
    "[-w WAIT] [--soft-reset | --no-soft-reset] [--follow | --no-follow] "
    "[--exclusive | --no-exclusive] [--reset | --no-reset] [-f] [files ...]";

// The positional arguments' key. The parser also takes it as a long option, so it must be a name
// no one types: "files" would turn "--file" into an ambiguous prefix of "--filesystem".
constexpr const char* filesKey = "<files>";

// Option pairs of which at most one may be given.
constexpr std::pair<const char*, const char*> exclusivePairs[] = {
    {"soft-reset", "no-soft-reset"},
    {"follow", "no-follow"},
    {"exclusive", "no-exclusive"},
    {"reset", "no-reset"},
};

std::string fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// Wide enough that no help text is ever wrapped.
constexpr unsigned lineLength = 1000;

po::options_description visibleOptions() {
    po::options_description options("options", lineLength, lineLength / 2);
    auto text = [] { return po::value<std::string>(); };
    // clang-format off
    options.add_options()
        ("help,h", "show this help message and exit")
        ("device,d", text()->value_name("DEVICE"),
         "the serial device or the IP address of the pyboard")
        ("baudrate,b", text()->value_name("BAUDRATE"), "the baud rate of the serial device")
        ("user,u", text()->value_name("USER"), "the telnet login username")
        ("password,p", text()->value_name("PASSWORD"), "the telnet login password")
        ("command,c", text()->value_name("COMMAND"), "program passed in as string")
        ("wait,w", po::value<int>()->value_name("WAIT"),
         "seconds to wait for USB connected board to become available")
        ("soft-reset",
         "Whether to perform a soft reset when connecting to the board [default]")
        ("no-soft-reset", "")
        ("follow", "follow the output after running the scripts [default if no scripts given]")
        ("no-follow", "")
        ("exclusive", "Open the serial device for exclusive access [default]")
        ("no-exclusive", "")
        ("reset", "Whether to perform a reset before disconnect from the board [default]")
        ("no-reset", "")
        ("filesystem,f",
         "perform a filesystem action: cp local :device | cp :device local | cat path | "
         "ls [path] | rm path | mkdir path | rmdir path | touch path");
    // clang-format on
    return options;
}

// An option given more than once takes its last value, as usual on command lines; the parser
// alone would refuse the repeat.
void keepLastOccurrences(po::parsed_options& parsed) {
    std::vector<po::option> kept;
    const auto& options = parsed.options;
    for (auto it = options.begin(); it != options.end(); ++it) {
        const bool repeatedLater =
            it->position_key < 0 && std::any_of(std::next(it), options.end(), [&](const auto& o) {
                return o.position_key < 0 && o.string_key == it->string_key;
            });
        if (!repeatedLater) kept.push_back(*it);
    }
    parsed.options = std::move(kept);
}

[[noreturn]] void usageError(const std::string& message) {
    platform::printErrorLine(usageLine);
    platform::printErrorLine("pyboard: error: " + message);
    throw ExitRequest(2);
}

}  // namespace

std::string help_text() {
    std::ostringstream help;
    help << usageLine << "\n\nRun scripts on the pyboard.\n\n"
         << "positional arguments:\n  files                 input files\n\n"
         << visibleOptions();
    return help.str();
}

CliSettings parse_command_line(const std::vector<std::string>& args) {
    po::options_description all = visibleOptions();
    all.add_options()(filesKey, po::value<std::vector<std::string>>(), "input files");
    po::positional_options_description positional;
    positional.add(filesKey, -1);

    po::variables_map given;
    try {
        po::parsed_options parsed = po::command_line_parser(args)
                                        .options(all)
                                        .positional(positional)
                                        .style(po::command_line_style::default_style)
                                        .run();
        keepLastOccurrences(parsed);
        po::store(parsed, given);
        po::notify(given);
    } catch (const po::error& e) {
        usageError(e.what());
    }

    if (given.count("help")) {
        platform::writeRaw(help_text());
        throw ExitRequest(0);
    }
    for (const auto& [on, off] : exclusivePairs) {
        if (given.count(on) && given.count(off)) {
            usageError(std::string("argument --") + off + ": not allowed with argument --" + on);
        }
    }

    auto text = [&](const char* name, std::string fallback) {
        return given.count(name) ? given[name].as<std::string>() : fallback;
    };
    CliSettings s;
    s.device = text("device", fromEnvironment("PYBOARD_DEVICE", "/dev/ttyACM0"));
    s.baudrate = text("baudrate", fromEnvironment("PYBOARD_BAUDRATE", "115200"));
    s.user = text("user", fromEnvironment("PYBOARD_USER", "micro"));
    s.password = text("password", fromEnvironment("PYBOARD_PASSWORD", "quartz"));
    if (given.count("command")) s.command = given["command"].as<std::string>();
    if (given.count("wait")) s.wait = given["wait"].as<int>();
    s.soft_reset = !given.count("no-soft-reset");
    if (given.count("follow")) s.follow = true;
    if (given.count("no-follow")) s.follow = false;
    s.exclusive = !given.count("no-exclusive");
    s.reset = !given.count("no-reset");
    s.filesystem = given.count("filesystem") > 0;
    if (given.count(filesKey)) s.files = given[filesKey].as<std::vector<std::string>>();
    return s;
}

}  // namespace pyboard
