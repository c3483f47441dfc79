// The RAM program's hardware on the host: a 4 MiB NOR flash in RAM (erase sets 0xFF, programming
// only clears bits), zlib for the ROM's inflater, the system's MD5, and a log of flash calls.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/flasher/md5.h"
#include "tools/flasher/stub/hardware.h"

namespace flasher::testing {

// Stands in for the chip under the RAM program: every Hardware call is answered from host memory,
// and each flash call a test may check is recorded in calls.
class StubFakeChip final : public stub::Hardware {
  public:
    // This is 4 << 20 = 4,194,304 bytes; check() throws for any access that reaches past it.
    static constexpr std::uint32_t kFlashSize = 4u << 20;

    // The default 0xFF fill starts as fully erased flash; another fill lets a test start from
    // contents that must be erased before they can be written.
    explicit StubFakeChip(char fill = '\xFF') : flash(kFlashSize, fill) {}
    // zlib's state exists only once inflateStart has run, so it is freed only then.
    ~StubFakeChip() {
        if (inflating_) inflateEnd(&zlib_);
    }

    std::string flash;
    std::string sent;                // everything written to the UART
    // Erases and writes each add one entry here, and register writes add "reg <address> <value>".
    // Reads and MD5 calls add nothing.
    std::vector<std::string> calls;  // "erase4k 0x10000", "write 0x10000 4096", ...
    // When set, an erase still checks its range and logs its entry, then returns false and leaves
    // the flash unchanged.
    bool failErase = false;
    std::uint32_t baud = 0;
    bool rebooted = false;

    void send(const std::uint8_t* bytes, std::size_t size) override {
        sent.append(reinterpret_cast<const char*>(bytes), size);
    }
    void lock() override {}
    void unlock() override {}

    // Each address yields a different value that a test can compute, e.g. 0x5A5A5A5A reads back as
    // 0.
    std::uint32_t readReg(std::uint32_t address) override { return address ^ 0x5A5A5A5A; }
    void writeReg(std::uint32_t address, std::uint32_t value, std::uint32_t,
                  std::uint32_t) override {
        calls.push_back("reg " + hex(address) + " " + hex(value));
    }
    void changeBaud(std::uint32_t newBaud, std::uint32_t) override { baud = newBaud; }
    void reboot() override { rebooted = true; }

    bool attach(std::uint32_t) override { return true; }
    bool setParams(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint32_t) override {
        return true;
    }
    bool unlockFlash() override { return true; }
    bool eraseSector(std::uint32_t address) override { return erase("erase4k", address, 0x1000); }
    bool eraseBlock(std::uint32_t address) override { return erase("erase64k", address, 0x10000); }
    bool eraseChip() override { return erase("erasechip", 0, kFlashSize); }
    bool write(std::uint32_t address, const std::uint8_t* bytes, std::uint32_t size) override {
        check(address, size);
        calls.push_back("write " + hex(address) + " " + std::to_string(size));
        // ANDing acts like NOR programming, which can only clear bits: writing 0x0F over 0xF0
        // leaves 0x00, so a write without an erase first leaves different bytes.
        for (std::uint32_t i = 0; i < size; ++i) flash[address + i] &= static_cast<char>(bytes[i]);
        return true;
    }
    bool read(std::uint32_t address, std::uint8_t* bytes, std::uint32_t size) override {
        check(address, size);
        flash.copy(reinterpret_cast<char*>(bytes), size, address);
        return true;
    }

    // The context pointer is ignored and the bytes are kept in md5Data_ until md5Final. Only one
    // hash can run at a time, and md5Init discards any earlier one.
    void md5Init(stub::Md5Context*) override { md5Data_.clear(); }
    void md5Update(stub::Md5Context*, const std::uint8_t* bytes, std::uint32_t size) override {
        md5Data_.append(reinterpret_cast<const char*>(bytes), size);
    }
    void md5Final(stub::Md5Context*, std::uint8_t digest[16]) override {
        std::string text = md5Hex(md5Data_);
        // The hex digest is read two characters at a time as base 16, so the pair "d4" becomes the
        // byte 0xD4.
        for (int i = 0; i < 16; ++i) {
            digest[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
        }
    }

    // Any earlier stream is freed and a fresh one is set up, so each compressed write starts from
    // an empty zlib state.
    void inflateStart() override {
        if (inflating_) inflateEnd(&zlib_);
        zlib_ = {};
        if (inflateInit(&zlib_) != Z_OK) throw std::runtime_error("inflateInit failed");
        inflating_ = true;
    }
    // Output goes to dictionary + offset. On return *inSize and *outSize hold how much was used:
    // with *inSize 100 and 30 bytes left unread, *inSize becomes 70.
    int inflate(const std::uint8_t* in, std::size_t* inSize, std::uint8_t* dictionary,
                std::size_t offset, std::size_t* outSize, bool moreInput) override {
        zlib_.next_in = const_cast<Bytef*>(in);
        zlib_.avail_in = static_cast<uInt>(*inSize);
        zlib_.next_out = dictionary + offset;
        zlib_.avail_out = static_cast<uInt>(*outSize);
        int status = ::inflate(&zlib_, Z_NO_FLUSH);
        *inSize -= zlib_.avail_in;
        *outSize -= zlib_.avail_out;
        if (status == Z_STREAM_END) return stub::kInflateDone;
        // Z_BUF_ERROR only means zlib could not move forward with the buffers it was given, so it
        // is handled like Z_OK.
        if (status != Z_OK && status != Z_BUF_ERROR) return stub::kInflateFailed;
        if (zlib_.avail_out == 0) return stub::kInflateHasOutput;
        // Output space is left but the input is used up. This is a failure unless the caller says
        // more input will follow.
        return moreInput ? stub::kInflateNeedsInput : stub::kInflateFailed;
    }

    // Lower case with no padding: 0x10000 becomes "0x10000".
    static std::string hex(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", value);
        return text;
    }

  private:
    bool erase(const char* what, std::uint32_t address, std::uint32_t size) {
        check(address, size);
        // The entry is logged before failErase is tested, so a refused erase still shows up in
        // calls.
        calls.push_back(std::string(what) + " " + hex(address));
        if (failErase) return false;
        flash.replace(address, size, size, '\xFF');
        return true;
    }
    static void check(std::uint32_t address, std::uint32_t size) {
        // The sum is taken in 64 bits so it cannot wrap: 0xFFFFF000 + 0x2000 would wrap to 0x1000
        // in 32 bits and pass the check.
        if (address % 4 || size % 4 || address + std::uint64_t{size} > kFlashSize) {
            throw std::logic_error("flash access " + hex(address) + " " + std::to_string(size));
        }
    }

    z_stream zlib_{};
    bool inflating_ = false;
    std::string md5Data_;
};

}  // namespace flasher::testing
