#include "tools/flasher/slip.h"

namespace flasher {
namespace {
constexpr char kEnd = '\xC0';
constexpr char kEsc = '\xDB';
constexpr char kEscEnd = '\xDC';
constexpr char kEscEsc = '\xDD';
}  // namespace

std::string slipEncode(std::string_view packet) {
    std::string out;
    out.reserve(packet.size() + packet.size() / 32 + 2);
    out += kEnd;
    for (char c : packet) {
        if (c == kEnd) {
            out += kEsc;
            out += kEscEnd;
        } else if (c == kEsc) {
            out += kEsc;
            out += kEscEsc;
        } else {
            out += c;
        }
    }
    out += kEnd;
    return out;
}

std::vector<std::string> SlipDecoder::feed(std::string_view bytes) {
    std::vector<std::string> packets;
    for (char c : bytes) {
        if (c == kEnd) {
            // A delimiter both ends one frame and may start the next.
            if (inFrame_ && !packet_.empty()) packets.push_back(std::move(packet_));
            packet_.clear();
            inFrame_ = true;
            escape_ = false;
            continue;
        }
        if (!inFrame_) continue;
        if (packet_.size() >= kMaxSlipPacket) {
            // ROM replies are small: this is no reply, wait for the next delimiter.
            packet_.clear();
            packet_.shrink_to_fit();
            inFrame_ = false;
            escape_ = false;
            continue;
        }
        if (escape_) {
            escape_ = false;
            if (c == kEscEnd) {
                packet_ += kEnd;
            } else if (c == kEscEsc) {
                packet_ += kEsc;
            } else {
                // A broken escape spoils the packet: wait for the next delimiter.
                packet_.clear();
                inFrame_ = false;
            }
        } else if (c == kEsc) {
            escape_ = true;
        } else {
            packet_ += c;
        }
    }
    return packets;
}

void SlipDecoder::reset() {
    inFrame_ = false;
    escape_ = false;
    packet_.clear();
}

}  // namespace flasher
