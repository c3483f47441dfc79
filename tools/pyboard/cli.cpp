// One run of the board tool: open, do the work in the raw REPL, follow, reset, close.
// Every reported failure prints its line and leaves by ExitRequest; the Pyboard is owned here
// so that any path out releases the connection.
#include "tools/pyboard/cli.h"

#include <atomic>
#include <memory>

#include "platform/console.h"
#include "platform/file_io.h"
#include "tools/pyboard/cli_options.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/filesystem_command.h"
#include "tools/pyboard/literal.h"
#include "tools/pyboard/pyboard.h"
#include "tools/pyboard/transport_choice.h"

namespace pyboard {

// Runs on the board after the tool has stored a module's bytes in _injected_buf. It mounts a
// filesystem at /_ whose stat finds only _injected.mpy and whose files read from that buffer,
// imports the module, then unmounts it and deletes the buffer and the class.
const std::string_view _injected_import_hook_code =
    "import os, io\n"
    "class _FS:\n"
    "  class File(io.IOBase):\n"
    "    def __init__(self):\n"
    "      self.off = 0\n"
    "    def ioctl(self, request, arg):\n"
    "      return 0\n"
    "    def readinto(self, buf):\n"
    "      b = _injected_buf[self.off:self.off + len(buf)]\n"
    "      buf[:len(b)] = b\n"
    "      self.off += len(b)\n"
    "      return len(b)\n"
    "  def mount(self, readonly, mkfs):\n"
    "    pass\n"
    "  def umount(self):\n"
    "    pass\n"
    "  def chdir(self, path):\n"
    "    pass\n"
    "  def stat(self, path):\n"
    "    if path == '_injected.mpy':\n"
    "      return tuple(0 for _ in range(10))\n"
    "    else:\n"
    "      raise OSError(-2) # ENOENT\n"
    "  def open(self, path, mode):\n"
    "    return self.File()\n"
    "os.mount(_FS(), '/_')\n"
    "os.chdir('/_')\n"
    "from _injected import *\n"
    "os.umount('/_')\n"
    "del _injected_buf, _FS\n";

namespace {

// followOutput reads up to this prompt before it starts following the board's output.
constexpr std::string_view friendlyPrompt = "\r\n>>> ";

std::vector<std::string> processArguments;
// Set by interrupt(), possibly from a signal handler, and consumed by checkInterrupt. exchange
// reads and clears the flag in one step, so one Ctrl-C raises at most once. The static_assert
// requires the lock-free form that such use needs.
std::atomic<bool> interruptPending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The user's Ctrl-C, raised where the run next waits or shows board output.
class KeyboardInterrupt : public std::runtime_error {
  public:
    KeyboardInterrupt() : std::runtime_error("interrupted") {}
};

void checkInterrupt() {
    if (interruptPending.exchange(false)) throw KeyboardInterrupt();
}

// Board output shown live, the user's interrupt noticed between chunks.
void showOutput(std::string_view bytes) {
    stdout_write_bytes(bytes);
    checkInterrupt();
}

// An interrupt is noticed both before the wrapped pause starts and after it ends, so a Ctrl-C
// during a long pause stops the run once that pause returns.
Pause interruptiblePause(Pause base) {
    return [base = std::move(base)](std::chrono::milliseconds length, Connection* wakeOn) {
        checkInterrupt();
        base(length, wakeOn);
        checkInterrupt();
    };
}

// The board's error output as one ASCII line: other bytes are shown as \xNN.
std::string asAsciiText(std::string_view bytes) {
    // Each high byte becomes four characters: 0xC3 gives "\x" then hex[0xC3 >> 4] = 'c' and
    // hex[0xC3 & 15] = '3', so "\xc3".
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            text += "\\x";
            text.push_back(hex[c >> 4]);
            text.push_back(hex[c & 15]);
        }
    }
    return text;
}

std::filesystem::path localPath(const std::string& utf8) {
    // The bytes are taken as UTF-8 through u8string, not as the native narrow encoding.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class Run {
  public:
    Run(CliSettings settings, Pause pause, Clock clock, std::optional<RunLimit> limit = {})
        : s_(std::move(settings)),
          pause_(std::move(pause)),
          clock_(std::move(clock)),
          limit_(limit) {}

    // The order is fixed: open, enter the raw REPL, then either the filesystem action or the
    // files, run the command before the files, leave the raw REPL, then follow, reset and close.
    void operator()() {
        open();
        // Without a command, a filesystem action or a file, the raw REPL is never entered and the
        // run only follows the board's output.
        const bool work = s_.command || s_.filesystem || !s_.files.empty();
        if (work) {
            enterRawRepl();
            if (s_.filesystem) {
                filesystemAction();
                // The filesystem action takes the positional arguments as its own words, so they
                // must not also run as script files.
                s_.files.clear();
            }
            if (s_.command) execbuffer(*s_.command);
            for (const std::string& file : s_.files) runFile(file);
            pyb_->exit_raw_repl();
        }
        // Following is unconditional without work. After work it happens only on an explicit
        // --follow, because an absent follow counts as false here.
        if (!work || s_.follow.value_or(false)) followOutput(work);
        if (s_.reset) pyb_->reset();
        pyb_->close();
    }

  private:
    void open() {
        PyboardOptions options;
        options.baudrate = s_.baudrate;
        options.user = s_.user;
        options.password = s_.password;
        options.wait = s_.wait;
        options.exclusive = s_.exclusive;
        // Wrapping the pause lets every wait inside Pyboard notice Ctrl-C.
        options.pause = interruptiblePause(pause_);
        options.clock = clock_;
        options.limit = limit_;
        try {
            pyb_ = std::make_unique<Pyboard>(s_.device, std::move(options));
        } catch (const PyboardError& e) {
            platform::printLine(e.what());
            // Only a refused serial port adds its advice line after the message.
            if (auto* denied = dynamic_cast<const PortAccessDenied*>(&e)) {
                platform::printLine(denied->advice());
            }
            // pyb_ was never set on this path, so there is nothing to close.
            throw ExitRequest(1);
        }
    }

    // Closes without leaving the raw REPL, then fails with status 1.
    [[noreturn]] void closeAndFail(const PyboardError& e) {
        platform::printLine(e.what());
        pyb_->close();
        throw ExitRequest(1);
    }

    void enterRawRepl() {
        try {
            pyb_->enter_raw_repl(s_.soft_reset);
        } catch (const PyboardError& e) {
            closeAndFail(e);
        }
    }

    void filesystemAction() {
        try {
            filesystem_command(*pyb_, s_.files, {}, true);
        } catch (const PyboardError& e) {
            // A board exception shows its error output as ASCII, and any other failure shows its
            // message. Unlike closeAndFail, this path leaves the raw REPL before closing.
            platform::printLine(e.isException() ? asAsciiText(e.errorOutput()) : e.what());
            pyb_->exit_raw_repl();
            pyb_->close();
            throw ExitRequest(1);
        }
    }

    void runFile(const std::string& file) {
        std::string buf = platform::readFile(localPath(file));
        // A .mpy file whose first byte is 'M' is sent as a bytes literal into _injected_buf, and
        // the hook script then runs in its place to import it. Any other file runs as source.
        if (file.ends_with(".mpy") && !buf.empty() && buf.front() == 'M') {
            pyb_->exec_("_injected_buf=" + literal::bytes_repr(buf));
            buf = _injected_import_hook_code;
        }
        execbuffer(buf);
    }

    void execbuffer(std::string_view buf) {
        Bytes errorOutput;
        try {
            // An absent follow counts as true here. Output is shown live through showOutput with
            // no timeout, and only an explicit --no-follow sends the code without waiting for its
            // output.
            if (s_.follow.value_or(true)) {
                errorOutput = pyb_->exec_raw(buf, Timeout::forever(), showOutput).second;
            } else {
                pyb_->exec_raw_no_follow(buf);
            }
        } catch (const PyboardError& e) {
            closeAndFail(e);
        } catch (const KeyboardInterrupt&) {
            // Ctrl-C ends the run with status 1 without closing here.
            throw ExitRequest(1);
        }
        // Error output from the board program means it raised. The tool leaves the raw REPL and
        // closes before printing that output, then fails with status 1.
        if (!errorOutput.empty()) {
            pyb_->exit_raw_repl();
            pyb_->close();
            stdout_write_bytes(errorOutput);
            throw ExitRequest(1);
        }
    }

    void followOutput(bool afterWork) {
        Bytes errorOutput;
        try {
            // Every execution was followed to its end, so what the board owes now is its raw
            // REPL prompt and the friendly REPL's greeting: no program output, and no end marker
            // ever follows them. Taken first, they leave the look below to what comes after.
            // A telnet login, too, leaves the rest of the board's greeting up to its prompt.
            if (afterWork || transportFor(s_.device) == Transport::Telnet) {
                pyb_->read_until(1, friendlyPrompt);
            }
            errorOutput = pyb_->follow(Timeout::onceBegun(), showOutput).second;
        } catch (const PyboardError& e) {
            platform::printLine(e.what());
            throw ExitRequest(1);
        } catch (const KeyboardInterrupt&) {
            throw ExitRequest(1);
        }
        // There is no raw REPL to leave: it was either never entered or already left before
        // following.
        if (!errorOutput.empty()) {
            pyb_->close();
            stdout_write_bytes(errorOutput);
            throw ExitRequest(1);
        }
    }

    CliSettings s_;
    Pause pause_;
    Clock clock_;
    std::optional<RunLimit> limit_;
    std::unique_ptr<Pyboard> pyb_;
};

}  // namespace

void set_process_arguments(int argc, char** argv) {
    // Skips argv[0], the program name, when there is one. An argc of 0 gives an empty list.
    processArguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool interrupt() {
    // Returns the previous value, so a second Ctrl-C before the run has noticed the first one sees
    // true.
    return interruptPending.exchange(true);
}

void main(const std::optional<std::vector<std::string>>& custom_commandline) {
    main(custom_commandline, defaultPause());
}

void main(const std::optional<std::vector<std::string>>& custom_commandline, Pause pause,
          Clock clock) {
    // Clears an interrupt left over from an earlier run, so that only one arriving during this run
    // can stop it.
    interruptPending = false;
    Run run(parse_command_line(custom_commandline ? *custom_commandline : processArguments),
            pause ? std::move(pause) : defaultPause(), std::move(clock));
    run();
}

void main_within(std::chrono::milliseconds limit, const std::vector<std::string>& commandline,
                 Pause pause, Clock clock) {
    // The clock is fixed before the deadline is taken, so the deadline and every later check read
    // the same clock. The limit counts from this call, before parsing and opening.
    if (!clock) clock = defaultClock();
    const RunLimit runLimit{clock() + limit, limit};
    interruptPending = false;
    Run run(parse_command_line(commandline), pause ? std::move(pause) : defaultPause(),
            std::move(clock), runLimit);
    run();
}

void execfile(const std::filesystem::path& filename, const std::string& device, int baudrate,
              const std::string& user, const std::string& password) {
    // Unlike main, this path neither wraps the pause for Ctrl-C nor catches failures.
    PyboardOptions options;
    options.baudrate = std::to_string(baudrate);
    options.user = user;
    options.password = password;
    Pyboard pyb(device, std::move(options));
    pyb.enter_raw_repl();
    stdout_write_bytes(pyb.execfile(filename));
    pyb.exit_raw_repl();
    pyb.close();
}

}  // namespace pyboard
