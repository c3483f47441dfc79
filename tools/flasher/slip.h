// SLIP framing of the ROM loader's packets: 0xC0 around each packet, 0xC0 and 0xDB escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace flasher {

// The packet with its escapes and both 0xC0 delimiters.
std::string slipEncode(std::string_view packet);

// Collects packets from a byte stream fed in pieces. Bytes outside a frame (a boot log, noise)
// are dropped; an empty frame (two delimiters in a row) is no packet. A frame longer than
// kMaxSlipPacket is noise too: it is dropped up to the next delimiter, so a device that never
// ends a frame cannot make the decoder grow.
inline constexpr std::size_t kMaxSlipPacket = 64 * 1024;

class SlipDecoder {
  public:
    // Feeds bytes; returns the packets they completed, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // Forgets a partly received packet.
    void reset();
    // Bytes held for a partly received packet (its buffer's capacity).
    std::size_t held() const { return packet_.capacity(); }

  private:
    bool inFrame_ = false;
    bool escape_ = false;
    std::string packet_;
};

}  // namespace flasher
