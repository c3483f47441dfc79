// A scripted board for the tool's unit tests: requests are decoded as they are written, a
// script answers them, and every line change and pause is recorded on one timeline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/flasher/link.h"
#include "tools/flasher/rom_loader.h"
#include "tools/flasher/slip.h"

namespace flasher::testing {

// Time that passes only when the tool pauses or waits for input.
class FakeTime : public Time {
  public:
    explicit FakeTime(std::vector<std::string>* timeline = nullptr) : timeline_(timeline) {}
    std::chrono::steady_clock::time_point now() override { return now_; }
    void pause(Milliseconds duration) override {
        now_ += duration;
        if (timeline_) timeline_->push_back("wait " + std::to_string(duration.count()));
    }
    void advance(Milliseconds duration) { now_ += duration; }

  private:
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::string>* timeline_;
};

struct Request {
    std::uint8_t op = 0;
    std::string data;
    std::uint32_t checksum = 0;
};

// A reply packet (framed) as the ROM sends it: the data, then the 4 status bytes.
inline std::string romReply(std::uint8_t op, std::string data = {}, std::uint32_t value = 0,
                            std::uint8_t status = 0, std::uint8_t code = 0) {
    data += static_cast<char>(status);
    data += static_cast<char>(code);
    data += std::string(2, '\0');
    std::string packet;
    packet += '\x01';
    packet += static_cast<char>(op);
    packet += static_cast<char>(data.size() & 0xFF);
    packet += static_cast<char>(data.size() >> 8);
    packet += words({value});
    packet += data;
    return slipEncode(packet);
}

class FakeLink : public Link {
  public:
    using Script = std::function<std::string(const Request&)>;

    FakeLink(FakeTime& time, Script script, std::vector<std::string>* timeline = nullptr)
        : time_(time), script_(std::move(script)), timeline_(timeline) {}

    void write(std::string_view bytes) override {
        for (auto& packet : decoder_.feed(bytes)) {
            Request r;
            r.op = static_cast<std::uint8_t>(packet[1]);
            for (int i = 7; i >= 4; --i) r.checksum = r.checksum << 8 | std::uint8_t(packet[i]);
            r.data = packet.substr(8);
            requests.push_back(r);
            input_ += script_(r);
        }
    }
    std::string read(Milliseconds limit) override {
        if (input_.empty()) {
            time_.advance(limit);
            return {};
        }
        return std::exchange(input_, {});
    }
    void discardInput() override { input_.clear(); }
    void setBaudRate(unsigned baud) override { bauds.push_back(baud); }
    void setDtr(bool on) override { record(std::string("DTR=") + (on ? "1" : "0")); }
    void setRts(bool on) override { record(std::string("RTS=") + (on ? "1" : "0")); }
    void setLines(bool dtr, bool rts) override {
        record(std::string("DTR=") + (dtr ? "1" : "0") + ",RTS=" + (rts ? "1" : "0"));
    }

    std::vector<Request> requests;
    std::vector<unsigned> bauds;

  private:
    void record(std::string event) {
        if (timeline_) timeline_->push_back(std::move(event));
    }

    FakeTime& time_;
    Script script_;
    std::vector<std::string>* timeline_;
    SlipDecoder decoder_;
    std::string input_;
};

}  // namespace flasher::testing
