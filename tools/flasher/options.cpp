/*
 * Turns esptool-style arguments into a `CommandLine`. Each argument starting with '-' and a
 * non-digit is looked up in `kOptions`, either by long name (underscores read as hyphens, unique
 * prefixes allowed) or by exact short name. Its value comes from "=value" or the next argument,
 * and a switch on its `Id` stores or validates it. Everything else is positional: the command,
 * then ADDRESS FILE pairs for write_flash. Help and version are settled only after every option
 * has been parsed, so a bad option still throws. A port is required for the flash commands.
 */
#include "tools/flasher/options.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/serial_port.h"

namespace flasher {
namespace {

// The tag the option switch in `parseCommandLine` dispatches on; each tag belongs to one row of
// `kOptions`.
enum class Id {
    help,
    version,
    chip,
    port,
    baud,
    before,
    after,
    connectAttempts,
    eraseAll,
    compress,
    noCompress,
    flashMode,
    flashFreq,
    flashSize,
    verify,
    noStub
};

struct OptionInfo {
    const char* longName;
    const char* shortName;  // "" when none
    bool takesValue;
    Id id;
};

// Short names are matched whole, so "-fm" is one option and is not split into letters.
constexpr OptionInfo kOptions[] = {
    {"help", "-h", false, Id::help},
    {"version", "", false, Id::version},
    {"chip", "-c", true, Id::chip},
    {"port", "-p", true, Id::port},
    {"baud", "-b", true, Id::baud},
    {"before", "", true, Id::before},
    {"after", "-a", true, Id::after},
    {"connect-attempts", "", true, Id::connectAttempts},
    {"erase-all", "-e", false, Id::eraseAll},
    {"compress", "-z", false, Id::compress},
    {"no-compress", "-u", false, Id::noCompress},
    {"flash-mode", "-fm", true, Id::flashMode},
    {"flash-freq", "-ff", true, Id::flashFreq},
    {"flash-size", "-fs", true, Id::flashSize},
    {"verify", "", false, Id::verify},
    {"no-stub", "", false, Id::noStub},
};

// The name arrives by value so the '_' to '-' rewrite stays local. An exact match wins at once.
// Otherwise a unique prefix is accepted: "--erase" gives erase-all, while "--co" matches both
// compress and connect-attempts and is refused as ambiguous.
const OptionInfo& findLong(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    const OptionInfo* found = nullptr;
    int matches = 0;
    for (const auto& option : kOptions) {
        const std::string candidate = option.longName;
        if (candidate == name) return option;
        if (candidate.rfind(name, 0) == 0) {
            found = &option;
            ++matches;
        }
    }
    if (matches == 1) return *found;
    if (matches > 1) throw UsageError("ambiguous option: --" + name);
    throw UsageError("unrecognized arguments: --" + name);
}

// Options without a short form have "" here, which no argument reaching this point can equal,
// since it starts with '-'.
const OptionInfo& findShort(const std::string& name) {
    for (const auto& option : kOptions) {
        if (name == option.shortName) return option;
    }
    throw UsageError("unrecognized arguments: " + name);
}

// "0x1000" gives 4096 and "4096" gives 4096. "0x" alone is read in base 10 and fails on the 'x'.
// Trailing characters, a sign, or a value beyond unsigned long long are refused, because the whole
// text must parse.
unsigned long long parseNumber(const std::string& text, const std::string& what) {
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw UsageError("argument " + what + ": invalid value: '" + text + "'");
    }
    return value;
}

}  // namespace

std::string usageLine() {
    return "usage: esptool [-h] [--chip {esp32c3}] [--port PORT] [--baud BAUD]\n"
           "               [--before {default_reset,usb_reset,no_reset}]\n"
           "               [--after {hard_reset,no_reset}] [--connect-attempts N]\n"
           "               [--no-stub]\n"
           "               {write_flash,erase_flash,version} ...";
}

std::string helpText() {
    return usageLine() +
           "\n\n"
           "Flashes an ESP32-C3 over a serial port, through a flasher stub it uploads into\n"
           "the chip's RAM (or through the ROM loader alone).\n\n"
           "commands:\n"
           "  write_flash [--erase-all] [-z|-u] ADDRESS FILE [ADDRESS FILE ...]\n"
           "                        write files to the flash, each verified by MD5\n"
           "  erase_flash           erase the whole flash\n"
           "  version               print the version\n\n"
           "options:\n"
           "  -h, --help            show this help and exit\n"
           "  --version             print the version and exit\n"
           "  -c, --chip CHIP       target chip: esp32c3 (or auto)\n"
           "  -p, --port PORT       serial port: COM5, /dev/ttyUSB0 (required)\n"
           "  -b, --baud BAUD       baud rate to flash at (default 115200)\n"
           "  --before WHAT         default_reset, usb_reset or no_reset (default default_reset)\n"
           "  -a, --after WHAT      hard_reset or no_reset (default hard_reset)\n"
           "  --connect-attempts N  reset-and-sync attempts before giving up (default 7)\n"
           "  --no-stub             flash through the ROM loader alone, without uploading\n"
           "                        the flasher stub into RAM\n"
           "  -e, --erase-all       write_flash: erase the whole flash (the files' sectors\n"
           "                        as they are written, the rest first)\n"
           "  -z, --compress        write_flash: send the data zlib-compressed (default)\n"
           "  -u, --no-compress     write_flash: send the data as it is\n"
           "  --verify              accepted for compatibility; data is always verified\n"
           "  -fm, -ff, -fs keep    accepted with the value keep (or detect for -fs): the\n"
           "                        image's own flash settings are written unchanged\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    std::vector<std::string> positionals;
    bool helpAsked = false, versionAsked = false, compressGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and anything like "-5" count as positionals, not options.
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            positionals.push_back(arg);
            continue;
        }
        // Everything after "--" is positional, even if it starts with '-'.
        if (arg == "--") {
            positionals.insert(positionals.end(), args.begin() + i + 1, args.end());
            break;
        }
        std::string name = arg, value;
        bool hasValue = false;
        // "--baud=921600" splits into the name and "921600"; only the first '=' splits.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        const OptionInfo& option =
            name.rfind("--", 0) == 0 ? findLong(name.substr(2)) : findShort(name);
        // Error messages always show the long form, even when the short one was typed.
        const std::string shown = std::string("--") + option.longName;
        if (option.takesValue && !hasValue) {
            if (i + 1 >= args.size())
                throw UsageError("argument " + shown + ": expected one argument");
            // The next argument is taken as the value even when it looks like an option.
            value = args[++i];
        } else if (!option.takesValue && hasValue) {
            throw UsageError("argument " + shown + ": ignored explicit argument '" + value + "'");
        }
        switch (option.id) {
            case Id::help:
                helpAsked = true;
                break;
            case Id::version:
                versionAsked = true;
                break;
            case Id::chip:
                // Validated only: the choice is not stored.
                if (value != "esp32c3" && value != "auto") {
                    throw UsageError("argument --chip: invalid choice: '" + value +
                                     "' (this tool flashes only esp32c3)");
                }
                break;
            case Id::port:
                cl.port = value;
                break;
            case Id::baud:
                try {
                    cl.baud = platform::parseBaudRate(value);
                } catch (const std::invalid_argument&) {
                    throw UsageError("argument --baud: invalid value: '" + value + "'");
                }
                // A baud rate of 0 is refused like an unparsable one.
                if (cl.baud == 0)
                    throw UsageError("argument --baud: invalid value: '" + value + "'");
                break;
            case Id::before:
                if (value == "default_reset" || value == "default-reset") {
                    cl.before = Before::defaultReset;
                } else if (value == "usb_reset" || value == "usb-reset") {
                    cl.before = Before::usbReset;
                } else if (value == "no_reset" || value == "no-reset") {
                    cl.before = Before::noReset;
                } else {
                    throw UsageError("argument --before: invalid choice: '" + value +
                                     "' (choose from 'default_reset', 'usb_reset', 'no_reset')");
                }
                break;
            case Id::after:
                if (value == "hard_reset" || value == "hard-reset") {
                    cl.after = After::hardReset;
                } else if (value == "no_reset" || value == "no-reset") {
                    cl.after = After::noReset;
                } else {
                    throw UsageError("argument --after: invalid choice: '" + value +
                                     "' (choose from 'hard_reset', 'no_reset')");
                }
                break;
            case Id::connectAttempts: {
                auto n = parseNumber(value, "--connect-attempts");
                // The range is checked after parsing in 64 bits, so a huge count is refused here
                // rather than truncated by the cast.
                if (n < 1 || n > 100) {
                    throw UsageError("argument --connect-attempts: invalid value: '" + value + "'");
                }
                cl.connectAttempts = static_cast<int>(n);
                break;
            }
            case Id::eraseAll:
                cl.eraseAll = true;
                break;
            case Id::flashMode:
            case Id::flashFreq:
            case Id::flashSize:
                // Nothing is stored: the images' own flash settings stay as they are.
                if (value != "keep" && !(option.id == Id::flashSize && value == "detect")) {
                    throw UsageError("argument " + shown + ": only 'keep' is supported, not '" +
                                     value + "'");
                }
                break;
            case Id::compress:
            case Id::noCompress:
                // Repeating the same flag is allowed; only -z and -u together conflict, whichever
                // comes first.
                if (compressGiven && cl.compress != (option.id == Id::compress)) {
                    throw UsageError(
                        "argument -u/--no-compress: not allowed with argument -z/--compress");
                }
                compressGiven = true;
                cl.compress = option.id == Id::compress;
                break;
            case Id::verify:
                break;
            case Id::noStub:
                cl.stub = false;
                break;
        }
    }
    // Help wins over version, and both win over a missing or unknown command and a missing port.
    if (helpAsked) {
        cl.action = CommandLine::Action::help;
        return cl;
    }
    if (versionAsked) {
        cl.action = CommandLine::Action::version;
        return cl;
    }
    if (positionals.empty()) throw UsageError("the following arguments are required: command");
    std::string command = positionals.front();
    // "write-flash" is accepted as write_flash; the error below still shows the text as typed.
    std::replace(command.begin(), command.end(), '-', '_');
    if (command == "version") {
        if (positionals.size() > 1) throw UsageError("unrecognized arguments: " + positionals[1]);
        cl.action = CommandLine::Action::version;
        return cl;
    }
    if (command == "erase_flash") {
        if (positionals.size() > 1) throw UsageError("unrecognized arguments: " + positionals[1]);
        cl.action = CommandLine::Action::eraseFlash;
    } else if (command == "write_flash") {
        cl.action = CommandLine::Action::writeFlash;
        // The command plus at least one pair gives an odd count of at least 3; an odd one out,
        // such as a missing FILE, makes the count even.
        if (positionals.size() < 3 || positionals.size() % 2 == 0) {
            throw UsageError(
                "write_flash: the following arguments are required: ADDRESS FILE pairs");
        }
        for (std::size_t i = 1; i + 1 < positionals.size(); i += 2) {
            auto address = parseNumber(positionals[i], "ADDRESS");
            // Addresses are parsed wide, then refused above 0xFFFFFFFF rather than wrapped.
            if (address > std::numeric_limits<std::uint32_t>::max()) {
                throw UsageError("argument ADDRESS: invalid value: '" + positionals[i] + "'");
            }
            cl.files.emplace_back(static_cast<std::uint32_t>(address), positionals[i + 1]);
        }
    } else {
        throw UsageError("argument command: invalid choice: '" + positionals.front() +
                         "' (choose from 'write_flash', 'erase_flash', 'version')");
    }
    // Checked last, so version and help never need a port.
    if (cl.port.empty()) throw UsageError("the following arguments are required: --port");
    return cl;
}

}  // namespace flasher
