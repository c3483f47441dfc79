// A command-line option parser of the common form (that of Python's argparse), small enough to
// serve both systems without a library.
//
// What it accepts:
//   -d VALUE, -dVALUE, -d=VALUE      a short option with a value
//   -fd VALUE                        short flags clustered, the last one may take a value
//   --device VALUE, --device=VALUE   a long option, or any unambiguous prefix of it (--dev)
//   --                               everything after it is positional
// Options may stand before, between and after the positional arguments. A value taken from the
// next argument must not look like an option ("-x"); negative numbers ("-1") and texts holding a
// space do not. An option given again takes its last value. Of the options of one exclusive
// group at most one may be given.
//
// Arguments are read from left to right and the first that ends the parse decides: the help
// option ("-h", "--help") ends it with Outcome::help; a usage error throws UsageError.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pyboard {

// A command line the parser refuses; the message is the text after "error: ".
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class OptionParser {
  public:
    enum class Kind { flag, text, integer };

    struct Option {
        char shortName = 0;    // 0: none
        std::string longName;  // without "--"
        Kind kind = Kind::flag;
        std::string metavar;  // the value's name in the help (text and integer options)
        std::string help;     // empty: the option is listed without a text
        int group = -1;       // options with the same group number exclude each other
    };

    struct Outcome {
        bool help = false;
        // The options given, as (long name, value) in the order given; flags have no value.
        std::vector<std::pair<std::string, std::string>> given;
        std::vector<std::string> positionals;
    };

    OptionParser(std::string prog, std::string description, std::string positionalName,
                 std::string positionalHelp);

    // Adds an option after those already added; the options of a group are added one after the
    // other.
    void add(Option option);

    // Parses `args` (no program name). Throws UsageError.
    Outcome parse(const std::vector<std::string>& args) const;

    // "usage: prog [-h] ...", without a line end.
    std::string usage() const;
    // The usage, the description and the list of arguments and options, ending in a line end.
    std::string help() const;

  private:
    struct Scan;

    std::string prog_;
    std::string description_;
    std::string positionalName_;
    std::string positionalHelp_;
    std::vector<Option> options_;  // the help option first
};

}  // namespace pyboard
