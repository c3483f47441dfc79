// The raw REPL exchange of Pyboard: interrupting, entering and leaving the raw REPL, sending
// programs (raw paste or plain) and collecting their output.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/console.h"
#include "platform/file_io.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"

namespace pyboard {

using namespace std::chrono_literals;
using literal::bytes_repr;

namespace {

constexpr auto poll = 10ms;
// How long a board may take to answer a step of the exchange.
constexpr Timeout answerTimeout = 10s;
constexpr auto afterReset = 500ms;

constexpr std::string_view friendlyPrompt = "\r\n>>> ";
constexpr std::string_view nlrJumpFailed = "\r\n>>> NLR jump failed, ";
constexpr std::string_view rawBanner = "raw REPL; CTRL-B to exit\r\n";
constexpr std::string_view rawBannerPrompt = "raw REPL; CTRL-B to exit\r\n>";
constexpr std::string_view bannerRest = "w REPL; CTRL-B to exit\r\n>";
constexpr std::string_view firmwareBroken[] = {
    "esp_image: Checksum failed.",
    "esp_image: invalid segment length",
    "boot: Factory app partition is not bootable",
    "boot: No bootable app partitions in the partition table",
    "filesystem appears to be corrupted.",
};

constexpr std::string_view rawPasteRequest =
    "\x05"
    "A\x01";
constexpr std::string_view rawPasteAccepted = "R\x01";
constexpr std::string_view rawPasteRefused{"R\x00", 2};

constexpr std::size_t plainSlice = 256;

// What a wait keeps: a marker wait enough for its marker and a readable console line; a wait
// for a program's output the whole output of any command the tool sends, and then some.
constexpr std::size_t markerHead = 2048;
constexpr std::size_t markerTail = 2048;
constexpr std::size_t outputHead = 1 << 20;
constexpr std::size_t outputTail = 4096;

// Lines an ESP32 ROM prints while it boots, over and over when the flash holds no program.
constexpr std::string_view romBootLines[] = {
    "ESP-ROM:", "invalid header: 0x", "rst:0x", "boot:0x", "waiting for download",
};
constexpr std::string_view romBootAdvice =
    "the board runs no MicroPython (its ROM is printing boot messages): flash the firmware first";

bool endsWith(std::string_view data, std::string_view ending) {
    return data.size() >= ending.size() && data.substr(data.size() - ending.size()) == ending;
}

bool contains(std::string_view data, std::string_view part) {
    return data.find(part) != std::string_view::npos;
}

std::string_view stripSpace(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(space);
    return s.substr(first, last - first + 1);
}

}  // namespace

void stdout_write_bytes(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    std::copy_if(b.begin(), b.end(), std::back_inserter(out), [](char c) { return c != '\x04'; });
    platform::writeRaw(out);
}

bool Pyboard::overdue(const Timeout& timeout, TimePoint start) const {
    return timeout.spentBy(clock_() - start);
}

bool Pyboard::waitMore(const Timeout& timeout, long long& emptyPolls, bool wake, TimePoint start) {
    if (timeout.spentBy(++emptyPolls * poll) || overdue(timeout, start)) return false;
    pause(poll, wake);
    return true;
}

Bytes Pyboard::read_until(std::size_t min_num_bytes, std::string_view ending, Timeout timeout,
                          const DataConsumer& data_consumer) {
    return receive(min_num_bytes, ending, timeout, data_consumer, Received(outputHead, outputTail))
        .bytes();
}

Received Pyboard::receive(std::size_t min_num_bytes, std::string_view ending,
                          const Timeout& timeout, const DataConsumer& data_consumer, Received got) {
    // Empty polls before the first byte and after it share one budget until a second byte
    // comes; a length of time also bounds the whole wait, since bytes that keep coming reset
    // the polls. Timeout::onceBegun() looks at a board that has nothing to say once; one that
    // has begun to send is waited on until the ending.
    const TimePoint start = clock_();
    long long emptyPolls = 0;

    while (serial_->inWaiting() == 0) {
        if (!timeout.waitsForFirstByte()) {
            got.add("\x04");
            return got;
        }
        if (!waitMore(timeout, emptyPolls, true, start)) return got;
    }

    // With a consumer only the last chunk is kept, as the consumer has seen them all.
    const std::size_t lastOnly = std::max(min_num_bytes, ending.size());
    auto take = [&](Bytes b) {
        if (data_consumer) {
            data_consumer(b);
            got = Received(lastOnly, 0);
        }
        got.add(b);
    };
    take(serial_->read(min_num_bytes));

    while (!got.endsWith(ending)) {
        if (serial_->inWaiting() > 0) {
            Bytes b = serial_->read(1);
            if (!b.empty()) {
                take(std::move(b));
                emptyPolls = 0;
                if (overdue(timeout, start)) break;
                continue;
            }
            // Readable yet nothing read: the stream has ended (a child process gone). That is
            // silence, waited out with full pauses, since waking on such a stream would spin.
            if (!waitMore(timeout, emptyPolls, false, start)) break;
        } else if (!waitMore(timeout, emptyPolls, true, start)) {
            break;
        }
    }
    return got;
}

Received Pyboard::awaitMarker(std::string_view ending) {
    return receive(1, ending, answerTimeout, {}, Received(markerHead, markerTail));
}

Bytes Pyboard::readAnswer(std::size_t size) {
    // A serial read waits for its first byte without limit; a board that went silent must not
    // hold the caller longer than any other wait on it.
    const TimePoint start = clock_();
    long long emptyPolls = 0;
    while (serial_->inWaiting() == 0) {
        if (!waitMore(answerTimeout, emptyPolls, true, start)) return {};
    }
    return serial_->read(size);
}

void Pyboard::reset() {
    serial_->write("\x04");
    serial_->rts(true);
    serial_->dtr(false);
    serial_->rts(false);
    platform::printLine("perform a reset");
}

void Pyboard::enter_raw_repl(bool soft_reset) {
    exit_raw_repl();

    // Two interrupts a moment apart; the pause is not cut short by output already waiting.
    serial_->write("\x03");
    pause(poll, false);
    serial_->write("\x03");

    // Full pauses here too: the chunk read next must hold the whole answer to the first
    // interrupt. Woken by its first byte, the loops would judge answers piece by piece, miss a
    // prompt that trickles in, and end up resetting an idle board.
    auto interruptAgain = [this] {
        serial_->write("\r\x03");
        pause(poll, false);
        serial_->write("\r\x03");
    };

    // Until the board answers anything at all. Both loops count their turns, and a clock
    // bounds them as well in case writes or pauses take longer than they should.
    TimePoint start = clock_();
    int count = 0;
    std::size_t n = serial_->inWaiting();
    while (n == 0) {
        if (count == 50) {
            reset();
            pause(afterReset, false);
        } else if (count >= 200 || overdue(answerTimeout, start)) {
            throw PyboardError("could not interrupt running program");
        }
        interruptAgain();
        n = serial_->inWaiting();
        ++count;
    }

    // Until a chunk ends with the friendly prompt; each chunk is judged on its own.
    start = clock_();
    count = 0;
    while (true) {
        n = serial_->inWaiting();
        if (n > 0) {
            const Bytes chunk = serial_->read(n);
            for (std::string_view broken : firmwareBroken) {
                if (contains(chunk, broken)) throw PyboardError("firmware is broken");
            }
            if (endsWith(chunk, friendlyPrompt)) break;
            if (contains(chunk, nlrJumpFailed)) count = 0;
        } else {
            interruptAgain();
        }
        ++count;
        if (count == 50) {
            reset();
            pause(afterReset, false);
        } else if (count >= 200 || overdue(answerTimeout, start)) {
            break;
        }
    }

    serial_->write("\r\x01");

    auto expect = [this](std::string_view ending) {
        const Received got = awaitMarker(ending);
        if (!got.endsWith(ending)) {
            platform::printLine(got.shown());
            // A blank or broken flash: the ROM reboots over and over and nothing answers.
            for (std::string_view line : romBootLines) {
                if (got.contains(line)) {
                    platform::printLine(romBootAdvice);
                    break;
                }
            }
            throw PyboardError("could not enter raw repl");
        }
    };
    if (soft_reset) {
        expect(rawBannerPrompt);
        serial_->write("\x04");
        expect("soft reboot\r\n");
    }
    expect(rawBanner);
    in_raw_repl = true;
}

void Pyboard::exit_raw_repl() {
    serial_->write("\r\x02");
    in_raw_repl = false;
}

ExecResult Pyboard::follow(Timeout timeout, const DataConsumer& data_consumer) {
    // What the tool cannot keep whole it does not pass on cut.
    auto whole = [](const Received& got) {
        if (got.leftOut() > 0) {
            throw PyboardError("board output too long: more than " + std::to_string(outputHead) +
                               " bytes");
        }
        Bytes bytes = got.bytes();
        bytes.pop_back();
        return bytes;
    };
    const Received out =
        receive(1, "\x04", timeout, data_consumer, Received(outputHead, outputTail));
    if (!out.endsWith("\x04")) throw PyboardError("timeout waiting for first EOF reception");

    const Received err = receive(1, "\x04", timeout, {}, Received(outputHead, outputTail));
    if (!err.endsWith("\x04")) throw PyboardError("timeout waiting for second EOF reception");
    return {whole(out), whole(err)};
}

void Pyboard::raw_paste_write(std::string_view command_bytes) {
    const Bytes sizeReply = readAnswer(2);
    const std::size_t windowSize = sizeReply.size() < 2
                                       ? 0
                                       : static_cast<unsigned char>(sizeReply[0]) |
                                             static_cast<unsigned char>(sizeReply[1]) << 8;
    // A window of 0 could never let a byte through.
    if (windowSize == 0) {
        throw PyboardError("could not read raw paste window size: " + bytes_repr(sizeReply));
    }
    std::size_t windowRemain = windowSize;

    std::size_t i = 0;
    while (i < command_bytes.size()) {
        // A board that grants windows without end would hold this loop for ever.
        const TimePoint start = clock_();
        while (windowRemain == 0 || serial_->inWaiting() > 0) {
            if (overdue(answerTimeout, start)) {
                throw PyboardError(
                    "could not complete raw paste: the board sent window grants "
                    "and took no data for 10 s");
            }
            const Bytes b = readAnswer(1);
            if (b == "\x01") {
                windowRemain += windowSize;
            } else if (b == "\x04") {
                // The board ends the transfer early; acknowledge and send no more.
                serial_->write("\x04");
                return;
            } else {
                throw PyboardError("unexpected read during raw paste: " + bytes_repr(b));
            }
        }
        const std::size_t n = std::min(windowRemain, command_bytes.size() - i);
        serial_->write(command_bytes.substr(i, n));
        windowRemain -= n;
        i += n;
    }

    serial_->write("\x04");
    const Received got = awaitMarker("\x04");
    if (!got.endsWith("\x04")) throw PyboardError("could not complete raw paste: " + got.shown());
}

void Pyboard::exec_raw_no_follow(std::string_view command) {
    if (!awaitMarker(">").endsWith(">")) throw PyboardError("could not enter raw repl");

    if (use_raw_paste) {
        serial_->write(rawPasteRequest);
        const Bytes answer = readAnswer(2);
        if (answer == rawPasteAccepted) {
            raw_paste_write(command);
            return;
        }
        if (answer.empty()) {
            // Silent for a whole wait: another wait for the banner's rest would only double it.
            platform::printLine(bytes_repr(answer));
            throw PyboardError("could not enter raw repl");
        }
        if (answer != rawPasteRefused) {
            // No raw paste at all: the answer was the start of the banner; take the rest.
            const Received rest = awaitMarker(bannerRest);
            if (!rest.endsWith(bannerRest)) {
                platform::printLine(rest.shown());
                throw PyboardError("could not enter raw repl");
            }
        }
        use_raw_paste = false;
    }

    for (std::size_t i = 0; i < command.size(); i += plainSlice) {
        serial_->write(command.substr(i, plainSlice));
        pause(poll, false);
    }
    serial_->write("\x04");

    const Bytes answer = readAnswer(2);
    if (answer != "OK") {
        throw PyboardError("could not exec command (response: " + bytes_repr(answer) + ")");
    }
}

ExecResult Pyboard::exec_raw(std::string_view command, Timeout timeout,
                             const DataConsumer& data_consumer) {
    exec_raw_no_follow(command);
    // The program was just started: its output is owed, however late it comes.
    return follow(timeout.waitsForFirstByte() ? timeout : Timeout::forever(), data_consumer);
}

Bytes Pyboard::exec_(std::string_view command, const DataConsumer& data_consumer) {
    auto [out, err] = exec_raw(command, 10s, data_consumer);
    if (!err.empty()) throw PyboardError(std::move(out), std::move(err));
    return std::move(out);
}

literal::Value Pyboard::eval(std::string_view expression, bool parse) {
    const std::string expr(expression);
    if (!parse) return literal::Value::bytes(Bytes(stripSpace(exec_("print(" + expr + ")"))));
    const Bytes out = exec_("print(repr(" + expr + "))");
    return literal::read(stripSpace(out));
}

Bytes Pyboard::execfile(const std::filesystem::path& filename) {
    return exec_(platform::readFile(filename));
}

std::int64_t Pyboard::get_time() {
    const Bytes printed = eval("pyb.RTC().datetime()").as_bytes();
    // "(year, month, day, weekday, hours, minutes, seconds, subseconds)"
    auto fail = [&]() -> std::int64_t {
        throw PyboardError("could not read the board's time: " + bytes_repr(printed));
    };
    if (printed.size() < 2) return fail();
    std::string_view rest(printed);
    rest = rest.substr(1, rest.size() - 2);

    std::int64_t fields[7] = {};
    for (int i = 0; i < 7; ++i) {
        const auto comma = rest.find(", ");
        const std::string_view part = rest.substr(0, comma);
        if (i >= 4) {
            const std::string_view digits = stripSpace(part);
            const char* last = digits.data() + digits.size();
            const auto [ptr, ec] = std::from_chars(digits.data(), last, fields[i]);
            if (digits.empty() || ec != std::errc() || ptr != last) return fail();
        }
        if (comma == std::string_view::npos) {
            if (i < 6) return fail();
            break;
        }
        rest.remove_prefix(comma + 2);
    }
    return fields[4] * 3600 + fields[5] * 60 + fields[6];
}

}  // namespace pyboard
