// The ESP32-C3 ROM loader's command protocol: request and reply packets, the ROM's 4 status
// bytes, and the commands a flash write needs, each with its own time limit. Once our RAM
// program runs, the same exchange carries its replies (2 status bytes, see stub_loader.h).
//
// Contract
// - Every command waits for its reply at most its time limit; replies to other commands (the
//   extra SYNC answers, stale replies) and bytes outside frames are skipped.
// - A reply whose status says failure throws RomError with the ROM's (or program's) code; no
//   reply in time throws LoaderTimeout. A malformed reply throws LoaderError; with the
//   program's replies, so does a reply whose data is not the size its command gives (16 bytes
//   for SPI_FLASH_MD5, none for the others): a ROM's 4 status bytes are one.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/flasher/link.h"
#include "tools/flasher/slip.h"

namespace flasher {

class LoaderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LoaderTimeout : public LoaderError {
  public:
    using LoaderError::LoaderError;
};

// Who answers: the ROM loader, or our RAM program.
enum class Replies { rom, stub };

class RomError : public LoaderError {
  public:
    RomError(std::uint8_t op, std::uint8_t code, Replies from = Replies::rom);
    std::uint8_t op() const { return op_; }
    std::uint8_t code() const { return code_; }

  private:
    std::uint8_t op_;
    std::uint8_t code_;
};

namespace op {
inline constexpr std::uint8_t flashBegin = 0x02;
inline constexpr std::uint8_t flashData = 0x03;
inline constexpr std::uint8_t flashEnd = 0x04;
inline constexpr std::uint8_t memBegin = 0x05;
inline constexpr std::uint8_t memEnd = 0x06;
inline constexpr std::uint8_t memData = 0x07;
inline constexpr std::uint8_t sync = 0x08;
inline constexpr std::uint8_t writeReg = 0x09;
inline constexpr std::uint8_t readReg = 0x0A;
inline constexpr std::uint8_t spiSetParams = 0x0B;
inline constexpr std::uint8_t spiAttach = 0x0D;
inline constexpr std::uint8_t changeBaudRate = 0x0F;
inline constexpr std::uint8_t spiFlashMd5 = 0x13;
inline constexpr std::uint8_t flashDeflBegin = 0x10;
inline constexpr std::uint8_t flashDeflData = 0x11;
inline constexpr std::uint8_t getSecurityInfo = 0x14;
// Our RAM program's alone.
inline constexpr std::uint8_t eraseFlash = 0xD0;
inline constexpr std::uint8_t eraseRegionLater = 0xE0;
inline constexpr std::uint8_t waitIdle = 0xE1;
}  // namespace op

// The block size every ROM takes, and the larger one the ESP32-C3 ROM takes too.
inline constexpr std::uint32_t kFlashBlockSize = 0x400;
inline constexpr std::uint32_t kLargeFlashBlockSize = 0x1000;

// 0xEF XOR every byte of `payload`.
std::uint8_t blockChecksum(std::string_view payload);

// A request packet before framing: 00, op, length, checksum, data.
std::string requestPacket(std::uint8_t op, std::string_view data, std::uint32_t checksum = 0);

// Little-endian words, the form of every request's fields.
std::string words(std::initializer_list<std::uint32_t> values);

// Time limits of the commands that scale with their work.
Milliseconds eraseTimeLimit(std::uint64_t bytes);
Milliseconds writeTimeLimit(std::uint64_t bytes);
Milliseconds md5TimeLimit(std::uint64_t bytes);

struct Reply {
    std::uint32_t value = 0;
    std::string data;  // without the status bytes
};

class RomLoader {
  public:
    RomLoader(Link& link, Time& time) : link_(link), time_(time) {}

    Reply command(std::uint8_t op, std::string_view data, Milliseconds limit,
                  std::uint32_t checksum = 0);

    // One SYNC try: true when the ROM answered within 100 ms.
    bool syncOnce();
    // The form of the replies expected from now on; a new form forgets pending input.
    void expect(Replies form);
    Replies replies() const { return form_; }
    // Bytes read from the link so far, replies or not.
    std::uint64_t bytesReceived() const { return received_; }

    std::uint32_t readReg(std::uint32_t address);
    void writeReg(std::uint32_t address, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF);
    std::string securityInfo();
    void spiAttach();
    void spiSetParams(std::uint32_t flashSize);
    // Asks for `baud`, then switches the port to it.
    void changeBaudRate(unsigned baud);
    // Erases `eraseSize` bytes (whole sectors) from `offset` and expects `blocks` blocks.
    void flashBegin(std::uint32_t eraseSize, std::uint32_t blocks, std::uint32_t blockSize,
                    std::uint32_t offset);
    void flashData(std::string_view block, std::uint32_t sequence);
    // The compressed forms: `size` is the inflated size, `blocks` counts compressed blocks of
    // one zlib stream; each block's time limit is the caller's (it knows what the block holds).
    void flashDeflBegin(std::uint32_t size, std::uint32_t blocks, std::uint32_t blockSize,
                        std::uint32_t offset);
    void flashDeflData(std::string_view block, std::uint32_t sequence, Milliseconds limit);
    // Loads `block` as block `sequence` of the RAM segment that memBegin announced.
    void memBegin(std::uint32_t size, std::uint32_t blocks, std::uint32_t blockSize,
                  std::uint32_t address);
    void memData(std::string_view block, std::uint32_t sequence);
    // The ROM answers, then jumps to `entry`.
    void memEnd(std::uint32_t entry);
    // Waits at most `limit` for a packet that is exactly `packet` (a greeting); other packets
    // and bytes are dropped.
    bool awaitPacket(std::string_view packet, Milliseconds limit);
    // Forgets input received and not yet taken: a late reply to an abandoned command must not
    // answer the next one.
    void dropInput();
    // The MD5 of a flash region as 32 lower-case hexadecimal characters.
    std::string flashMd5(std::uint32_t address, std::uint32_t size);

  private:
    // The next packet received before `deadline`, pending ones first.
    std::optional<std::string> nextPacket(std::chrono::steady_clock::time_point deadline);

    Link& link_;
    Time& time_;
    SlipDecoder decoder_;
    std::string pending_;  // packets decoded and not yet looked at, joined with their sizes
    std::uint64_t received_ = 0;
    Replies form_ = Replies::rom;
};

}  // namespace flasher
