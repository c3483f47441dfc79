/*
 * Implements the ROM loader's request and reply exchange over a Link, and the register, flash and
 * RAM commands built on it. Requests are little-endian words wrapped by requestPacket and
 * SLIP-encoded. nextPacket decodes incoming bytes into a queue of size-prefixed packets, and
 * command searches that queue for the reply whose op matches, checks its length and status, and
 * throws on failure or timeout. The form set by expect decides whether the status is 4 bytes (ROM)
 * or 2 (RAM program), and how strictly reply sizes are checked. changeBaudRate and dropInput clear
 * both the decoder and the queue, so stale bytes cannot answer a later command.
 */
#include "tools/flasher/rom_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace flasher {
namespace {

// Reads a little-endian word at `at`; the caller must make sure 4 bytes exist there. For example,
// bytes 01 02 00 00 give 0x201.
std::uint32_t u32(std::string_view d, std::size_t at) {
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(d[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

const char* romMeaning(std::uint8_t code) {
    switch (code) {
        case 0x05:
            return " (invalid message)";
        case 0x06:
            return " (wrong result)";
        case 0x07:
            return " (checksum mismatch)";
        case 0x08:
            return " (flash write failed)";
        case 0x09:
            return " (flash read failed)";
        case 0x0A:
            return " (wrong read length)";
    }
    return "";
}

const char* stubMeaning(std::uint8_t code) {
    switch (code) {
        case 0xC0:
            return " (bad data length)";
        case 0xC1:
            return " (checksum mismatch)";
        case 0xC2:
            return " (bad block size)";
        case 0xC3:
            return " (out of order)";
        case 0xC4:
            return " (flash operation failed)";
        case 0xC5:
            return " (flash unlock failed)";
        case 0xC6:
            return " (outside the flash)";
        case 0xC7:
            return " (data does not inflate)";
        case 0xC8:
            return " (data missing)";
        case 0xFF:
            return " (unknown command)";
    }
    return "";
}

// For example, ROM code 0x07 to op 0x03 gives "the ROM refused command 0x03 with code 0x07
// (checksum mismatch)"; unknown codes get no meaning text.
std::string codeText(std::uint8_t op, std::uint8_t code, Replies from) {
    char text[96];
    std::snprintf(text, sizeof text, "the %s refused command 0x%02x with code 0x%02x%s",
                  from == Replies::rom ? "ROM" : "stub", op, code,
                  from == Replies::rom ? romMeaning(code) : stubMeaning(code));
    return text;
}

// Converts a seconds-per-MiB rate into a limit, with 3 s as the minimum. An erase of 1 MiB at 30
// s/MiB gives 30000 ms; 64 KiB gives 1875 ms, which is raised to 3000 ms.
Milliseconds scaled(std::uint64_t bytes, double secondsPerMiB) {
    const double ms = secondsPerMiB * 1000.0 * static_cast<double>(bytes) / (1024.0 * 1024.0);
    return std::max(Milliseconds(3000), Milliseconds(static_cast<long long>(ms)));
}

}  // namespace

RomError::RomError(std::uint8_t op, std::uint8_t code, Replies from)
    : LoaderError(codeText(op, code, from)), op_(op), code_(code) {}

// An empty payload gives 0xEF, and a single byte 0xEF gives 0x00.
std::uint8_t blockChecksum(std::string_view payload) {
    std::uint8_t sum = 0xEF;
    for (char c : payload) sum ^= static_cast<std::uint8_t>(c);
    return sum;
}

// Each value becomes 4 bytes, lowest first: 0x12345678 becomes 78 56 34 12.
std::string words(std::initializer_list<std::uint32_t> values) {
    std::string out;
    for (std::uint32_t v : values) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

// The data length is written as two little-endian bytes, and the checksum as a full word even when
// it comes from the 8-bit blockChecksum.
std::string requestPacket(std::uint8_t op, std::string_view data, std::uint32_t checksum) {
    std::string packet;
    packet += '\0';
    packet += static_cast<char>(op);
    packet += static_cast<char>(data.size() & 0xFF);
    packet += static_cast<char>((data.size() >> 8) & 0xFF);
    packet += words({checksum});
    packet += data;
    return packet;
}

Milliseconds eraseTimeLimit(std::uint64_t bytes) {
    return scaled(bytes, 30.0);
}
Milliseconds writeTimeLimit(std::uint64_t bytes) {
    return scaled(bytes, 40.0);
}
Milliseconds md5TimeLimit(std::uint64_t bytes) {
    return scaled(bytes, 8.0);
}

std::optional<std::string> RomLoader::nextPacket(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Packets already decoded come first: one read may complete several.
        if (!pending_.empty()) {
            // Each queued packet has its size as a 4-byte prefix, so packets split apart correctly
            // even when they are empty or hold any byte values.
            const std::uint32_t size = u32(pending_, 0);
            std::string packet = pending_.substr(4, size);
            pending_.erase(0, 4 + size);
            return packet;
        }
        const auto now = time_.now();
        if (now >= deadline) return std::nullopt;
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - now);
        // Waits only for the time left. The floor of 1 ms still polls when duration_cast has
        // truncated a sub-millisecond remainder to 0.
        std::string bytes = link_.read(std::max(left, Milliseconds(1)));
        received_ += bytes.size();
        for (auto& packet : decoder_.feed(bytes)) {
            pending_ += words({static_cast<std::uint32_t>(packet.size())});
            pending_ += packet;
        }
    }
}

Reply RomLoader::command(std::uint8_t op, std::string_view data, Milliseconds limit,
                         std::uint32_t checksum) {
    link_.write(slipEncode(requestPacket(op, data, checksum)));
    const auto deadline = time_.now() + limit;
    // The ROM ends its replies with 4 status bytes and the RAM program with 2; the status is read
    // from the end of the body.
    const std::size_t statusBytes = form_ == Replies::rom ? 4 : 2;
    while (auto packet = nextPacket(deadline)) {
        // A reply starts with direction 0x01, then the op, a 16-bit data length and a 4-byte
        // value; anything shorter than these 8 bytes cannot be a reply.
        if (packet->size() < 8 || (*packet)[0] != '\x01' ||
            static_cast<std::uint8_t>((*packet)[1]) != op) {
            continue;  // not the reply to this command
        }
        const std::size_t length =
            static_cast<unsigned char>((*packet)[2]) |
            static_cast<std::size_t>(static_cast<unsigned char>((*packet)[3])) << 8;
        std::string body = packet->substr(8);
        // The program's replies carry data of one size per command; a ROM's 4 status bytes, or
        // anything else, are no reply of its.
        const std::size_t expected =
            form_ == Replies::rom ? body.size() : statusBytes + (op == op::spiFlashMd5 ? 16u : 0u);
        if (body.size() != length || length < statusBytes) {
            throw LoaderError("malformed reply to command " + std::to_string(op) +
                              " (data length " + std::to_string(length) + ", received " +
                              std::to_string(body.size()) + ")");
        }
        if (body.size() != expected) {
            throw LoaderError("malformed reply to command " + std::to_string(op) + " (" +
                              std::to_string(body.size()) + " bytes of data and status, " +
                              std::to_string(expected) + " expected)");
        }
        // The first status byte is nonzero on failure and the second holds the code. With a 4-byte
        // ROM body and no data, statusAt is 0.
        const std::size_t statusAt = body.size() - statusBytes;
        if (body[statusAt] != 0) {
            throw RomError(op, static_cast<std::uint8_t>(body[statusAt + 1]), form_);
        }
        // The value comes from bytes 4 to 7 of the packet; the data is the body without the status
        // bytes.
        return Reply{u32(*packet, 4), body.substr(0, statusAt)};
    }
    // A limit of 3000 ms reads as "within 3.0 s".
    char text[80];
    std::snprintf(text, sizeof text, "no reply to command 0x%02x within %.1f s", op,
                  static_cast<double>(limit.count()) / 1000.0);
    throw LoaderTimeout(text);
}

// Shares the queue with command, so packets that arrive before the wanted one are consumed and
// lost.
bool RomLoader::awaitPacket(std::string_view wanted, Milliseconds limit) {
    const auto deadline = time_.now() + limit;
    while (auto packet = nextPacket(deadline)) {
        if (*packet == wanted) return true;
    }
    return false;
}

// Drops pending input on every call, whether or not the form changes.
void RomLoader::expect(Replies form) {
    form_ = form;
    dropInput();
}

bool RomLoader::syncOnce() {
    // Four fixed bytes followed by 32 bytes of 0x55, 36 in all.
    std::string data = "\x07\x07\x12\x20";
    data.append(32, '\x55');
    try {
        // LoaderTimeout is caught first because it derives from LoaderError; RomError and
        // malformed replies fall into the second handler, and both give false.
        command(op::sync, data, Milliseconds(100));
        return true;
    } catch (const LoaderTimeout&) {
        return false;
    } catch (const LoaderError&) {
        // A garbled answer while the chip boots: try again.
        return false;
    }
}

std::uint32_t RomLoader::readReg(std::uint32_t address) {
    return command(op::readReg, words({address}), Milliseconds(3000)).value;
}

void RomLoader::writeReg(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
    command(op::writeReg, words({address, value, mask, 0}), Milliseconds(3000));
}

std::string RomLoader::securityInfo() {
    return command(op::getSecurityInfo, {}, Milliseconds(3000)).data;
}

void RomLoader::spiAttach() {
    // The ROM takes a second word beyond the stub's one.
    command(op::spiAttach, words({0, 0}), Milliseconds(3000));
}

void RomLoader::spiSetParams(std::uint32_t flashSize) {
    command(op::spiSetParams, words({0, flashSize, 0x10000, 0x1000, 0x100, 0xFFFF}),
            Milliseconds(3000));
}

void RomLoader::changeBaudRate(unsigned baud) {
    // The ROM wants 0 as the old rate; its reply comes at the old rate.
    command(op::changeBaudRate, words({baud, 0}), Milliseconds(3000));
    // This comes after command returns, because the reply is sent at the old rate. The pause and
    // the discard then drop whatever arrived garbled across the switch, in the same way as
    // dropInput.
    link_.setBaudRate(baud);
    time_.pause(Milliseconds(50));
    link_.discardInput();
    decoder_.reset();
    pending_.clear();
}

void RomLoader::flashBegin(std::uint32_t eraseSize, std::uint32_t blocks, std::uint32_t blockSize,
                           std::uint32_t offset) {
    // The C3 ROM takes a fifth word: write encrypted (never here).
    command(op::flashBegin, words({eraseSize, blocks, blockSize, offset, 0}),
            eraseTimeLimit(eraseSize));
}

void RomLoader::flashData(std::string_view block, std::uint32_t sequence) {
    // The header is size, sequence and two zero words. The checksum covers only the block, not
    // this header.
    std::string data = words({static_cast<std::uint32_t>(block.size()), sequence, 0, 0});
    data += block;
    command(op::flashData, data, writeTimeLimit(block.size()), blockChecksum(block));
}

void RomLoader::flashDeflBegin(std::uint32_t size, std::uint32_t blocks, std::uint32_t blockSize,
                               std::uint32_t offset) {
    // The limit grows with the inflated size, because that is what gets erased.
    command(op::flashDeflBegin, words({size, blocks, blockSize, offset, 0}), eraseTimeLimit(size));
}

void RomLoader::flashDeflData(std::string_view block, std::uint32_t sequence, Milliseconds limit) {
    std::string data = words({static_cast<std::uint32_t>(block.size()), sequence, 0, 0});
    data += block;
    command(op::flashDeflData, data, limit, blockChecksum(block));
}

void RomLoader::memBegin(std::uint32_t size, std::uint32_t blocks, std::uint32_t blockSize,
                         std::uint32_t address) {
    command(op::memBegin, words({size, blocks, blockSize, address}), Milliseconds(3000));
}

void RomLoader::memData(std::string_view block, std::uint32_t sequence) {
    std::string data = words({static_cast<std::uint32_t>(block.size()), sequence, 0, 0});
    data += block;
    command(op::memData, data, Milliseconds(3000), blockChecksum(block));
}

void RomLoader::memEnd(std::uint32_t entry) {
    // 0: run from `entry`.
    command(op::memEnd, words({0, entry}), Milliseconds(3000));
}

void RomLoader::dropInput() {
    link_.discardInput();
    decoder_.reset();
    pending_.clear();
}

std::string RomLoader::flashMd5(std::uint32_t address, std::uint32_t size) {
    // Fails on any size other than 16 or 32. Raw bytes are turned into hex one nibble at a time,
    // so 0xA5 becomes "a5"; a 32-character reply is only lower-cased.
    std::string data =
        command(op::spiFlashMd5, words({address, size, 0, 0}), md5TimeLimit(size)).data;
    // The ROM sends ASCII hex; our RAM program sends 16 raw bytes.
    if (data.size() == 16) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : data) {
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        return hex;
    }
    if (data.size() != 32) {
        throw LoaderError("malformed MD5 reply (" + std::to_string(data.size()) + " bytes)");
    }
    for (auto& c : data) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return data;
}

}  // namespace flasher
