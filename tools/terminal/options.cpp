/*
 * Parses the terminal's command line into Options and turns those options into port settings.
 * parseOptions walks the arguments in order, and -serial and -sercfg each take the next argument
 * as their value. The -sercfg value is split at commas, and applyConfigItem handles each item: it
 * accepts only 8 data bits, parity n and 1 stop bit, sets the speed or the flow control, and
 * throws UsageError for anything else. A later -serial or a later speed replaces an earlier one.
 */
#include "tools/terminal/options.h"

#include <charconv>

namespace terminal {
namespace {

// Accepts only digits and dots, so "1.5" and "115200" pass; "1.2.3" passes here too and is then
// rejected by the from_chars end check.
bool isNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if ((c < '0' || c > '9') && c != '.') return false;
    }
    return true;
}

// One item of -sercfg, by PuTTY's rules: 5 to 9 are data bits, 1, 1.5 and 2 stop bits, any
// other number the speed; a lower-case letter the parity, an upper-case one the flow control.
void applyConfigItem(Options& options, const std::string& item) {
    // The data-bit and stop-bit checks come before the speed check, so "8" and "1" are never read
    // as speeds, and speeds 1 and 5 to 9 cannot be given.
    if (item.size() == 1 && item[0] >= '5' && item[0] <= '9') {
        if (item != "8") throw UsageError("-sercfg: only 8 data bits are offered, not " + item);
        return;
    }
    if (item == "1") return;
    if (item == "1.5" || item == "2") {
        throw UsageError("-sercfg: only 1 stop bit is offered, not " + item);
    }
    if (isNumber(item)) {
        unsigned speed = 0;
        // Overflow, trailing text (for "115.2", from_chars stops at the dot after 115) and zero
        // all make a usage error.
        auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), speed);
        if (error != std::errc() || end != item.data() + item.size() || speed == 0) {
            throw UsageError("-sercfg: not a speed: " + item);
        }
        options.baudRate = speed;
        return;
    }
    // Lower-case letters are parity and upper-case letters are flow control; any other single
    // letter falls through to the unknown-item error.
    if (item.size() == 1) {
        switch (item[0]) {
            case 'n':
                return;
            case 'o':
            case 'e':
            case 'm':
            case 's':
                throw UsageError("-sercfg: only parity n (none) is offered, not " + item);
            case 'N':
            case 'R':
            case 'D':
                options.flow = item[0];
                return;
            case 'X':
                throw UsageError(
                    "-sercfg: XON/XOFF flow control (X) is not offered: use N, R or D");
        }
    }
    throw UsageError("-sercfg: unknown item '" + item + "'");
}

}  // namespace

platform::SerialSettings Options::serialSettings() const {
    platform::SerialSettings settings;
    settings.baudRate = baudRate;
    // Exclusive access is always requested; flow 'N' leaves both handshakes off.
    settings.exclusive = true;
    settings.rtsCts = flow == 'R';
    settings.dsrDtr = flow == 'D';
    return settings;
}

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Moves i past the value so the value is not read as an argument; throws when the option
        // is the last argument.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) throw UsageError(argument + " needs a value");
            return arguments[++i];
        };
        if (argument == "-serial") {
            options.port = value();
            if (options.port.empty()) throw UsageError("-serial needs a port name");
        } else if (argument == "-sercfg") {
            const std::string& config = value();
            // For example, "9600,R" gives the items "9600" and "R". With no comma left, substr
            // takes the rest of the string. An empty value, or a trailing comma, produces an empty
            // item, which is rejected as unknown.
            std::size_t start = 0;
            for (;;) {
                std::size_t comma = config.find(',', start);
                applyConfigItem(options, config.substr(start, comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (argument == "-help" || argument == "--help" || argument == "-h") {
            options.help = true;
        } else {
            throw UsageError("unknown argument: " + argument);
        }
    }
    // A help request needs no port.
    if (!options.help && options.port.empty()) throw UsageError("no port given: use -serial PORT");
    return options;
}

std::string helpText(const std::string& program) {
    return "Qorvex serial terminal\n"
           "Usage: " +
           program +
           " -serial PORT [-sercfg SPEED[,8,n,1,FLOW]]\n"
           "  -serial PORT     the serial port, such as COM7 or /dev/ttyACM0\n"
           "  -sercfg CONFIG   comma-separated, in any order: the speed (default 115200), 8 data\n"
           "                   bits, parity n, 1 stop bit, flow control N (none, the default),\n"
           "                   R (RTS/CTS) or D (DSR/DTR)\n"
           "  -help            this text\n"
           "Ctrl-] or closing the window ends the terminal.\n";
}

}  // namespace terminal
