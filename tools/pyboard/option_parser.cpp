// Arguments are classified as argparse does (option or not), then read one by one; the help
// and every usage error are raised where their argument stands.
#include "tools/pyboard/option_parser.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

namespace pyboard {
namespace {

constexpr std::size_t indent = 2;
// Help entries start two columns in, and help texts start no further right than column 24; a
// longer head moves its text to the next line.
constexpr std::size_t maxHelpPosition = 24;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "-1", "-12", "-.5", "-1.5": values, never options.
bool isNegativeNumber(std::string_view arg) {
    // Called only after looksLikeOption has checked the leading '-'. For "-1.5", whole is "1" and
    // fraction is "5", so it returns true. For "-.5", whole is empty but fraction is "5", so it
    // returns true. For "-." and "-1.", the fraction is empty, so it returns false.
    std::string_view rest = arg.substr(1);
    const std::size_t dot = rest.find('.');
    const std::string_view whole = rest.substr(0, dot);
    if (!std::all_of(whole.begin(), whole.end(), isDigit)) return false;
    if (dot == std::string_view::npos) return !whole.empty();
    const std::string_view fraction = rest.substr(dot + 1);
    return !fraction.empty() && std::all_of(fraction.begin(), fraction.end(), isDigit);
}

// Whether `arg` is read as an option (or "--") rather than a positional argument or a value.
bool looksLikeOption(std::string_view arg) {
    // A lone "-", or any text not starting with '-', is positional.
    if (arg.size() < 2 || arg.front() != '-') return false;
    if (arg == "--") return true;
    if (isNegativeNumber(arg)) return false;
    // A dash text holding a space, such as "-x y", is read as a value.
    return arg.find(' ') == std::string_view::npos;
}

// A decimal integer, blanks around it allowed.
bool isInteger(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // from_chars accepts a leading '-' but not a '+', so one '+' is removed first.
    if (text.starts_with('+')) text.remove_prefix(1);
    int value;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed and must not be empty. A number out of int's range gives
    // result_out_of_range and is refused.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string valuePart(const OptionParser::Option& o) {
    return o.kind == OptionParser::Kind::flag ? "" : " " + o.metavar;
}

// How the option is named in error messages: "-d/--device", "--reset".
std::string displayName(const OptionParser::Option& o) {
    // Builds a three-character string from its characters, e.g. "-d/".
    std::string name = o.shortName ? std::string{'-', o.shortName, '/'} : "";
    return name + "--" + o.longName;
}

// How the option is written in the help: "-d DEVICE, --device DEVICE", "--reset".
std::string invocation(const OptionParser::Option& o) {
    std::string text = o.shortName ? std::string{'-', o.shortName} + valuePart(o) + ", " : "";
    return text + "--" + o.longName + valuePart(o);
}

}  // namespace

// The state of one parse.
struct OptionParser::Scan {
    Scan(const OptionParser& p, const std::vector<std::string>& a) : parser(p), args(a) {}

    const OptionParser& parser;
    const std::vector<std::string>& args;
    std::size_t next = 0;
    Outcome outcome;
    // Keyed by group number; the value is the first option of that group that was given.
    std::map<int, const Option*> groupMember;  // the option given of each group

    [[noreturn]] static void fail(const std::string& message) { throw UsageError(message); }

    // Returns the first option with that letter, so 'h' always finds the help option, which is
    // added first.
    const Option* findShort(char c) const {
        for (const Option& o : parser.options_) {
            if (o.shortName == c) return &o;
        }
        return nullptr;
    }

    // The option `name` names in full or as an unambiguous prefix.
    const Option& findLong(std::string_view name, const std::string& arg) const {
        std::vector<const Option*> matches;
        for (const Option& o : parser.options_) {
            // An exact name returns at once, even when it is also a prefix of others. With "reset"
            // and "resetall", "--reset" picks "reset".
            if (o.longName == name) return o;
            // An empty name, as in "--=x", matches nothing and is reported as unrecognized.
            if (!name.empty() && o.longName.starts_with(name)) matches.push_back(&o);
        }
        if (matches.empty()) fail("unrecognized arguments: " + arg);
        if (matches.size() > 1) {
            std::string names;
            for (const Option* o : matches) names += (names.empty() ? "--" : ", --") + o->longName;
            fail("ambiguous option: " + arg + " could match " + names);
        }
        return *matches.front();
    }

    // Records `o`, its value attached (`attached`) or taken from the next argument. Returns
    // false when it was the help option, which ends the parse.
    bool take(const Option& o, std::optional<std::string> attached) {
        std::string value;
        if (o.kind == Kind::flag) {
            if (attached) {
                fail("argument " + displayName(o) + ": ignored explicit argument '" + *attached +
                     "'");
            }
        } else if (attached) {
            value = *attached;
        } else if (next < args.size() && !looksLikeOption(args[next])) {
            value = args[next++];
        } else {
            fail("argument " + displayName(o) + ": expected one argument");
        }
        // Attached values are checked here too, so "--count=" fails as an invalid int.
        if (o.kind == Kind::integer && !isInteger(value)) {
            fail("argument " + displayName(o) + ": invalid int value: '" + value + "'");
        }
        if (o.group >= 0) {
            // try_emplace keeps the first member given. Repeating that same option passes, but
            // giving another option of the same group fails.
            auto [it, first] = groupMember.try_emplace(o.group, &o);
            if (!first && it->second != &o) {
                fail("argument " + displayName(o) + ": not allowed with argument " +
                     displayName(*it->second));
            }
        }
        // The help option is recognized by its address as options_.front(). It is still checked
        // against its group first, and it adds nothing to `given`.
        if (&o == &parser.options_.front()) {
            outcome.help = true;
            return false;
        }
        // A repeated option is appended again, so `given` may hold one long name several times, in
        // order.
        outcome.given.emplace_back(o.longName, std::move(value));
        return true;
    }

    bool longOption(const std::string& arg) {
        const std::size_t equals = arg.find('=');
        std::optional<std::string> attached;
        // "--device=" attaches an empty value rather than taking the next argument.
        if (equals != std::string::npos) attached = arg.substr(equals + 1);
        // Without '=', equals - 2 is a huge length that substr clamps to the end of arg. For
        // "--dev=COM5", the name is "dev" and the attached value is "COM5".
        return take(findLong(std::string_view(arg).substr(2, equals - 2), arg), attached);
    }

    // One short option or a cluster of them: "-f", "-dCOM5", "-fw3".
    bool shortOptions(const std::string& arg) {
        for (std::size_t at = 1; at < arg.size();) {
            const Option* o = findShort(arg[at]);
            if (!o) fail("unrecognized arguments: " + arg);
            // What follows the letter: a value ("-dCOM5", "-d=COM5", "-d=") or more letters.
            const std::string rest = arg.substr(++at);
            std::optional<std::string> attached;
            if (rest.starts_with('=')) {
                attached = rest.substr(1);
            } else if (!rest.empty() && (o->kind != Kind::flag || !findShort(rest.front()))) {
                attached = rest;
            }
            // A valued option, or a flag with text attached, uses up the rest of the cluster, so
            // the loop ends here. take's result passes on whether help ended the parse.
            if (attached || o->kind != Kind::flag) return take(*o, attached);
            if (!take(*o, std::nullopt)) return false;
        }
        return true;
    }

    Outcome run() {
        bool optionsEnded = false;
        while (next < args.size()) {
            const std::string& arg = args[next++];
            // After "--", every argument is positional, including further "--" and "-x".
            if (optionsEnded || !looksLikeOption(arg)) {
                outcome.positionals.push_back(arg);
            } else if (arg == "--") {
                optionsEnded = true;
            } else if (!(arg.starts_with("--") ? longOption(arg) : shortOptions(arg))) {
                // Help stops the scan, so later arguments are never examined, not even invalid
                // ones.
                break;
            }
        }
        return std::move(outcome);
    }
};

OptionParser::OptionParser(std::string prog, std::string description, std::string positionalName,
                           std::string positionalHelp)
    : prog_(std::move(prog)),
      description_(std::move(description)),
      positionalName_(std::move(positionalName)),
      positionalHelp_(std::move(positionalHelp)) {
    // The help option must stay at index 0, because take recognizes it by that position.
    options_.push_back({'h', "help", Kind::flag, "", "show this help message and exit"});
}

void OptionParser::add(Option option) {
    options_.push_back(std::move(option));
}

OptionParser::Outcome OptionParser::parse(const std::vector<std::string>& args) const {
    // Each parse uses a fresh Scan, so the parser keeps no state between calls.
    return Scan(*this, args).run();
}

std::string OptionParser::usage() const {
    std::string text = "usage: " + prog_;
    for (auto it = options_.begin(); it != options_.end(); ++it) {
        const bool grouped = it->group >= 0;
        // A group member whose predecessor is in the same group was already written inside that
        // group's brackets. This relies on the members of a group being added one after the other.
        if (grouped && it != options_.begin() && std::prev(it)->group == it->group) continue;
        text += " [";
        // Joins consecutive members of a group with " | ", e.g. "[-d DEVICE | --reset]". An
        // ungrouped option writes only itself and breaks.
        for (auto member = it; member != options_.end(); ++member) {
            if (member != it) {
                if (!grouped || member->group != it->group) break;
                text += " | ";
            }
            // The short form is shown when there is one, otherwise the long one.
            text += (member->shortName ? std::string{'-', member->shortName}
                                       : "--" + member->longName) +
                    valuePart(*member);
            if (!grouped) break;
        }
        text += "]";
    }
    return text + " [" + positionalName_ + " ...]";
}

std::string OptionParser::help() const {
    std::size_t longest = positionalName_.size();
    for (const Option& o : options_) longest = std::max(longest, invocation(o).size());
    // Example: a longest head of 26 gives min(30, 24) = 24 and a headWidth of 20. A longest head
    // of 10 gives a helpPosition of 14 and a headWidth of 10.
    const std::size_t helpPosition = std::min(longest + indent + 2, maxHelpPosition);
    const std::size_t headWidth = helpPosition - indent - 2;

    // One entry: the help beside its head when the head fits, else on the next line.
    auto entry = [&](const std::string& head, const std::string& help) {
        std::string line = std::string(indent, ' ') + head;
        if (help.empty()) return line + "\n";
        // A head that fits ends at most at helpPosition - 2, so the padding before the help is at
        // least two spaces.
        if (head.size() <= headWidth)
            return line + std::string(helpPosition - line.size(), ' ') + help + "\n";
        return line + "\n" + std::string(helpPosition, ' ') + help + "\n";
    };

    // The positional entry is always listed, even when its help is empty.
    std::string text = usage() + "\n\n" + description_ + "\n\npositional arguments:\n" +
                       entry(positionalName_, positionalHelp_) + "\noptions:\n";
    for (const Option& o : options_) text += entry(invocation(o), o.help);
    return text;
}

}  // namespace pyboard
