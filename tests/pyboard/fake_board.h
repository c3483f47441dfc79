// A scripted board for tests: what it sends comes from a script, what it is sent is recorded.
//
// Time passes only in looks at inWaiting: a script step may hold the board silent for a number
// of looks, or until the tool writes something. Pauses are recorded and never sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pyboard/connection.h"
#include "tools/pyboard/literal.h"
#include "tools/pyboard/pause.h"

namespace pyboard::testing {

class FakeBoard : public Connection {
  public:
    // --- The script, in order -------------------------------------------------------------

    // A chunk that has arrived: inWaiting reports it (alone) and reads take from it.
    FakeBoard& send(std::string_view chunk) {
        if (!chunk.empty()) steps_.push_back({Step::chunk, std::string(chunk), 0});
        return *this;
    }
    // The next `looks` looks at inWaiting find nothing; a read waits through them.
    FakeBoard& silence(long looks) {
        if (looks > 0) steps_.push_back({Step::silence, {}, looks});
        return *this;
    }
    // Nothing more arrives until the tool writes something.
    FakeBoard& awaitWrite() {
        steps_.push_back({Step::gate, {}, 0});
        return *this;
    }
    // `chunk` arrives over and over, without end: a board that never stops talking.
    FakeBoard& flood(std::string_view chunk) {
        steps_.push_back({Step::flood, std::string(chunk), 0});
        return *this;
    }
    // The stream ends: inWaiting reports something from now on, and reads give nothing.
    FakeBoard& end() {
        steps_.push_back({Step::end, {}, 0});
        return *this;
    }
    // One plain raw REPL execution as a board answers it: ">", then after the program "OK",
    // the output, 0x04, the error output, 0x04.
    FakeBoard& execution(std::string_view out = "", std::string_view err = "") {
        send(">");
        awaitWrite();
        return send("OK" + std::string(out) + "\x04" + std::string(err) + "\x04");
    }

    // --- What happened ----------------------------------------------------------------------

    std::vector<Bytes> writes;
    // Writes, pauses and line changes in order: "w b'..'", "pause 10 wake", "pause 500 full",
    // "rts 1", "dtr 0".
    std::vector<std::string> events;
    long looks = 0;       // every inWaiting
    long emptyLooks = 0;  // those that found nothing
    bool closed = false;

    // Every byte written, in order.
    Bytes written() const {
        Bytes all;
        for (const Bytes& w : writes) all += w;
        return all;
    }
    // The programs sent in the plain raw REPL: what was written, split at each 0x04.
    std::vector<Bytes> programs() const {
        std::vector<Bytes> out;
        const Bytes all = written();
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\x04', start)) != Bytes::npos; start = end + 1) {
            out.push_back(all.substr(start, end - start));
        }
        return out;
    }
    std::size_t pauses(std::chrono::milliseconds length, bool wake) const {
        std::size_t n = 0;
        for (const std::string& e : events) n += e == pauseEvent(length, wake);
        return n;
    }
    bool scriptDone() const { return steps_.empty(); }

    // A clock for Pyboard on which every look at inWaiting takes `tick`.
    Clock clock(std::chrono::milliseconds tick = std::chrono::milliseconds(1)) {
        return [this, tick] { return std::chrono::steady_clock::time_point(looks * tick); };
    }
    std::chrono::milliseconds elapsed(std::chrono::milliseconds tick) const { return looks * tick; }

    // A pause for Pyboard that records instead of sleeping.
    Pause pause() {
        return [this](std::chrono::milliseconds length, Connection* wakeOn) {
            events.push_back(pauseEvent(length, wakeOn != nullptr));
        };
    }
    static std::string pauseEvent(std::chrono::milliseconds length, bool wake) {
        return "pause " + std::to_string(length.count()) + (wake ? " wake" : " full");
    }

    // --- Connection -------------------------------------------------------------------------

    Bytes read(std::size_t size = 1) override {
        Bytes out;
        while (out.size() < size && !steps_.empty()) {
            Step& s = steps_.front();
            if (s.kind == Step::gate) break;
            if (s.kind == Step::end) return out;
            if (s.kind == Step::silence) {
                if (!out.empty()) break;  // the inter-byte time-out ends the read
                steps_.pop_front();
                continue;
            }
            if (s.kind == Step::flood) {
                // A tool that would listen for ever fails its test instead of hanging it.
                if ((flooded_ += size) > floodLimit) {
                    throw std::logic_error("fake board: a wait that the flood never ends");
                }
                for (; out.size() < size; s.looks = (s.looks + 1) % s.data.size()) {
                    out += s.data[s.looks];
                }
                break;
            }
            const std::size_t n = std::min(size - out.size(), s.data.size());
            out += s.data.substr(0, n);
            s.data.erase(0, n);
            if (s.data.empty()) steps_.pop_front();
        }
        if (out.empty() && size > 0) {
            throw std::logic_error("fake board: a read that would wait for ever");
        }
        return out;
    }

    std::size_t write(std::string_view data) override {
        writes.emplace_back(data);
        events.push_back("w " + literal::bytes_repr(data));
        if (!steps_.empty() && steps_.front().kind == Step::gate) steps_.pop_front();
        return data.size();
    }

    std::size_t inWaiting() override {
        ++looks;
        if (!steps_.empty()) {
            Step& s = steps_.front();
            if (s.kind == Step::chunk || s.kind == Step::flood) return s.data.size();
            if (s.kind == Step::end) return 1;
            if (s.kind == Step::silence && --s.looks == 0) steps_.pop_front();
        }
        ++emptyLooks;
        return 0;
    }

    void close() override { closed = true; }
    void rts(bool on) override { events.push_back(on ? "rts 1" : "rts 0"); }
    void dtr(bool on) override { events.push_back(on ? "dtr 1" : "dtr 0"); }
    bool waitReadable(std::chrono::milliseconds) override {
        return !steps_.empty() &&
               (steps_.front().kind == Step::chunk || steps_.front().kind == Step::flood);
    }

  private:
    struct Step {
        enum Kind { chunk, silence, gate, end, flood } kind;
        std::string data;
        long looks;  // silence: looks left; flood: where the next read starts in `data`
    };
    std::deque<Step> steps_;
    static constexpr std::size_t floodLimit = 10'000'000;
    std::size_t flooded_ = 0;
};

}  // namespace pyboard::testing
