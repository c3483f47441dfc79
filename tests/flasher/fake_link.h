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

// A reply packet (framed) whose data already ends in its status bytes.
inline std::string replyPacket(std::uint8_t op, const std::string& data, std::uint32_t value) {
    std::string packet;
    packet += '\x01';
    packet += static_cast<char>(op);
    packet += static_cast<char>(data.size() & 0xFF);
    packet += static_cast<char>(data.size() >> 8);
    packet += words({value});
    packet += data;
    return slipEncode(packet);
}

// A reply packet (framed) as the ROM sends it: the data, then the 4 status bytes.
inline std::string romReply(std::uint8_t op, std::string data = {}, std::uint32_t value = 0,
                            std::uint8_t status = 0, std::uint8_t code = 0) {
    data += static_cast<char>(status);
    data += static_cast<char>(code);
    data += std::string(2, '\0');
    return replyPacket(op, data, value);
}

// A reply packet (framed) as our RAM program sends it: the data, then 2 status bytes.
inline std::string stubReply(std::uint8_t op, std::string data = {}, std::uint32_t value = 0,
                             std::uint8_t status = 0, std::uint8_t code = 0) {
    data += static_cast<char>(status);
    data += static_cast<char>(code);
    return replyPacket(op, data, value);
}

// What a scripted ESP32-C3 reports of itself; the defaults are a healthy v0.4 chip on a bridge.
struct ChipFacts {
    std::uint32_t chipId = 5;
    std::uint32_t flags = 0;
    std::uint8_t cryptCount = 0;
    std::uint32_t magic = 0x4881606F;
    unsigned revision = 4;  // major * 100 + minor
    bool usbJtag = false;   // what the ROM's own variable says
    std::uint32_t flashId = 0x1640EF;
};

inline std::uint32_t u32At(const std::string& data, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
}

// A board that syncs and answers like the ESP32-C3 of `chip`: registers by address (the eFuse
// wafer version, the ROM's link variable where that revision's ROM keeps it), security
// information, and an MD5 of zeros. Other commands succeed.
inline std::function<std::string(const Request&)> healthyChip(ChipFacts chip) {
    return [=](const Request& r) -> std::string {
        switch (r.op) {
            case op::readReg: {
                const std::uint32_t address = u32At(r.data, 0);
                const unsigned major = chip.revision / 100, minor = chip.revision % 100;
                const std::uint32_t linkVariable = chip.revision >= 101 ? 0x3FCDF078 : 0x3FCDF07C;
                std::uint32_t value = 0;
                if (address == 0x40001000) value = chip.magic;
                if (address == linkVariable) value = chip.usbJtag ? 3 : 1;
                if (address == 0x60008850) value = (minor & 7) << 18;
                if (address == 0x60008858) value = ((minor >> 3) & 1) << 23 | (major & 3) << 24;
                if (address == 0x60002058) value = chip.flashId;
                return romReply(r.op, {}, value);
            }
            case op::getSecurityInfo: {
                std::string info = words({chip.flags});
                info += static_cast<char>(chip.cryptCount);
                info += std::string(7, '\0');
                info += words({chip.chipId, 3});
                return romReply(r.op, info);
            }
            case op::spiFlashMd5:
                return romReply(r.op, std::string(32, '0'));
            default:
                return romReply(r.op);
        }
    };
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
    void setRts(bool on) override {
        record(std::string("RTS=") + (on ? "1" : "0"));
        if (on) chipReset();
    }
    void setLines(bool dtr, bool rts) override {
        record(std::string("DTR=") + (dtr ? "1" : "0") + ",RTS=" + (rts ? "1" : "0"));
        if (rts) chipReset();
    }

    std::vector<Request> requests;
    std::vector<unsigned> bauds;
    // Called when EN is pulled low: the chip restarts.
    std::function<void()> onReset;

  private:
    void chipReset() {
        input_.clear();
        if (onReset) onReset();
    }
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
