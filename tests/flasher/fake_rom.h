// A scripted ESP32-C3 ROM with a flash behind it, for the write path's unit tests: begins erase,
// blocks (plain or zlib) land where the real ROM puts them, and chosen data blocks fail as the
// real ROM's do. MEM_END starts a scripted RAM program of ours in its place (greeting, 2 status
// bytes, erase just in time, background erase, resent blocks), until the chip is reset.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/flasher/fake_link.h"
#include "tools/flasher/md5.h"

namespace flasher::testing {

class FakeRom {
  public:
    // The flash starts all zeros: NOR writes only clear bits, so a missing erase shows.
    explicit FakeRom(std::uint32_t flashSize = 4u << 20) : flash(flashSize, '\0') {}
    ~FakeRom() { endInflate(); }

    std::string flash;
    std::uint32_t maxBlockSize = 0x1000;
    // Data blocks, counted from 1 over the whole run: refused with a code (0x07 still counts
    // the block's number, as the ROM does), or carried out with the reply lost.
    std::map<int, std::uint8_t> refuse;
    std::set<int> lose;
    // Inflated data reaches the flash in pieces of this size and at the stream's end, as the
    // ROM writes from its 32 KiB buffer.
    std::size_t holdBack = 0x8000;
    // Every begin, as "BEGIN offset size blocks blockSize" or "DEFL_BEGIN ...".
    std::vector<std::string> begins;

    // What MEM_END starts: a program that greets and works, one that never greets (crashed),
    // or one that answers in the ROM's reply layout.
    enum class Stub { greets, silent, romLayout } stub = Stub::greets;
    // The ROM refuses MEM_BEGIN (code 0x05), as a ROM without RAM download would.
    bool refuseMemBegin = false;
    // The program stops answering at the Nth data block of the run (counted from 1); 0: never.
    int stubDiesAtBlock = 0;
    // Every MEM_* request: "MEM_BEGIN address size blocks blockSize", "MEM_DATA seq size",
    // "MEM_END entry"; a MEM_DATA with a wrong checksum is refused.
    std::vector<std::string> mem;
    // The regions ERASE_REGION_LATER queued, as "0xOFFSET 0xSIZE".
    std::vector<std::string> laterErases;

    bool stubRunning() const { return running_; }
    // The program from the start, without the upload.
    void startStub() { running_ = true; }

    FakeLink::Script script() {
        return [this](const Request& r) {
            // After a reset the ROM's boot lines come first.
            const std::string boot = std::exchange(bootLines_, {});
            return boot + (running_ ? stubAnswer(r) : answer(r));
        };
    }
    // The chip's reset: the ROM loader again, the program gone.
    std::function<void()> resetHook() {
        return [this] {
            running_ = dead_ = false;
            endInflate();
            bootLines_ =
                "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\nrst:0x1 (POWERON),"
                "boot:0x5 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n";
        };
    }

  private:
    static std::uint32_t word(const std::string& d, std::size_t i) {
        auto b = [&](std::size_t k) {
            return std::uint32_t(static_cast<unsigned char>(d[4 * i + k]));
        };
        return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    }
    static std::string refused(std::uint8_t op, std::uint8_t code) {
        return romReply(op, {}, 0, 1, code);
    }

    std::string answer(const Request& r) {
        switch (r.op) {
            case op::readReg: {
                const std::uint32_t address = word(r.data, 0);
                if (address == 0x40001000) return romReply(r.op, {}, 0x1B31506F);
                if (address == 0x60002058) return romReply(r.op, {}, 0x1640EF);  // 4 MiB
                return romReply(r.op);
            }
            case op::getSecurityInfo:
                return romReply(r.op, words({0, 0, 0, 5, 0}));
            case op::flashBegin:
            case op::flashDeflBegin:
                return begin(r);
            case op::flashData:
            case op::flashDeflData:
                return data(r);
            case op::spiFlashMd5:
                return romReply(r.op, md5Hex(flash.substr(word(r.data, 0), word(r.data, 1))));
            case op::memBegin:
                mem.push_back(text("MEM_BEGIN 0x%08x 0x%x %u 0x%x", word(r.data, 3),
                                   word(r.data, 0), word(r.data, 1), word(r.data, 2)));
                return refuseMemBegin ? refused(r.op, 0x05) : romReply(r.op);
            case op::memData: {
                const std::string payload = r.data.substr(16);
                mem.push_back(text("MEM_DATA %u 0x%x", word(r.data, 1), word(r.data, 0)));
                if (word(r.data, 0) != payload.size() || r.checksum != blockChecksum(payload)) {
                    return refused(r.op, 0x07);
                }
                return romReply(r.op);
            }
            case op::memEnd:
                mem.push_back(text("MEM_END 0x%08x", word(r.data, 1)));
                running_ = true;
                dead_ = stub == Stub::silent;
                return romReply(r.op) + (stub != Stub::silent ? slipEncode("OHAI") : "");
            default:
                return romReply(r.op);
        }
    }

    template <class... T>
    static std::string text(const char* pattern, T... values) {
        char out[128];
        std::snprintf(out, sizeof out, pattern, values...);
        return out;
    }

    // Our RAM program, as docs/flasher-ram-program.md gives it.
    std::string stubAnswer(const Request& r) {
        const bool data = r.op == op::flashData || r.op == op::flashDeflData;
        if (dead_ || (data && stubDiesAtBlock && dataBlocks_ + 1 >= stubDiesAtBlock)) {
            dead_ = true;
            return {};
        }
        auto reply = [&](std::string data = {}, std::uint32_t value = 0, std::uint8_t code = 0) {
            if (stub == Stub::romLayout) return romReply(r.op, data, value, code ? 1 : 0, code);
            return stubReply(r.op, data, value, code ? 1 : 0, code);
        };
        switch (r.op) {
            case op::readReg:
                return reply({}, word(r.data, 0) == 0x60002058 ? 0x1640EF : 0);
            case op::flashBegin:
            case op::flashDeflBegin: {
                const std::uint32_t size = word(r.data, 0), blocks = word(r.data, 1),
                                    blockSize = word(r.data, 2), offset = word(r.data, 3);
                begins.push_back(text("%s 0x%05x 0x%05x %u 0x%x",
                                      r.op == op::flashBegin ? "STUB_BEGIN" : "STUB_DEFL_BEGIN",
                                      offset, size, blocks, blockSize));
                if (blockSize == 0 || blockSize > 0x4000) return reply({}, 0, 0xC2);
                if (offset % 0x1000 || offset + size > flash.size()) return reply({}, 0, 0xC6);
                endInflate();
                write_ = Write{r.op == op::flashDeflBegin, offset, blockSize, 0, 0};
                sticky_ = 0;
                lastAccepted_ = -1;
                erased_.clear();
                regionEnd_ = offset + (size + 0xFFF) / 0x1000 * 0x1000;
                if (write_.compressed) {
                    inflater_ = z_stream{};
                    inflateInit(&inflater_);
                    inflating_ = true;
                }
                return reply();
            }
            case op::flashData:
            case op::flashDeflData: {
                ++dataBlocks_;
                const std::uint32_t sequence = word(r.data, 1);
                const std::string payload = r.data.substr(16);
                if (sticky_) return reply({}, 0, sticky_);
                if (static_cast<int>(sequence) == lastAccepted_) {  // a resend: confirmed again
                    return lose.count(dataBlocks_) ? std::string() : reply();
                }
                if (sequence != write_.next) return reply({}, 0, 0xC3);
                if (r.checksum != blockChecksum(payload)) return reply({}, 0, 0xC1);
                if (auto it = refuse.find(dataBlocks_); it != refuse.end()) {
                    if (it->second == 0xC4 || it->second == 0xC7) sticky_ = it->second;
                    return reply({}, 0, it->second);
                }
                ++write_.next;
                lastAccepted_ = static_cast<int>(sequence);
                if (!write_.compressed) {
                    stubProgram(write_.offset + sequence * write_.blockSize, payload);
                } else {
                    std::string out;
                    inflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
                    inflater_.avail_in = static_cast<uInt>(payload.size());
                    int rc;
                    do {
                        unsigned char chunk[4096];
                        inflater_.next_out = chunk;
                        inflater_.avail_out = sizeof chunk;
                        rc = inflate(&inflater_, Z_NO_FLUSH);
                        out.append(reinterpret_cast<char*>(chunk),
                                   sizeof chunk - inflater_.avail_out);
                    } while (rc == Z_OK && (inflater_.avail_in > 0 || inflater_.avail_out == 0));
                    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                        sticky_ = 0xC7;
                    } else {
                        stubProgram(write_.offset + write_.written, out);
                        write_.written += static_cast<std::uint32_t>(out.size());
                    }
                }
                return lose.count(dataBlocks_) ? std::string() : reply();
            }
            case op::eraseRegionLater: {
                const std::uint32_t offset = word(r.data, 0), size = word(r.data, 1);
                laterErases.push_back(text("0x%x 0x%x", offset, size));
                if (offset % 0x1000 || size % 0x1000 || offset + size > flash.size()) {
                    return reply({}, 0, 0xC6);
                }
                flash.replace(offset, size, size, '\xFF');
                return reply();
            }
            case op::waitIdle:
                return reply({}, 0, sticky_);
            case op::eraseFlash:
                flash.assign(flash.size(), '\xFF');
                return reply();
            case op::spiFlashMd5: {
                if (sticky_) return reply({}, 0, sticky_);
                const std::string hex = md5Hex(flash.substr(word(r.data, 0), word(r.data, 1)));
                std::string raw;
                for (std::size_t i = 0; i < 32; i += 2) {
                    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
                }
                return reply(raw);
            }
            case op::sync:
            case op::writeReg:
            case op::spiAttach:
            case op::spiSetParams:
            case op::changeBaudRate:
                return reply();
            default:
                return reply({}, 0, 0xFF);
        }
    }

    // Erases each sector just before its first write, then programs; nothing past the region.
    void stubProgram(std::uint32_t at, std::string bytes) {
        if (at >= regionEnd_) return;
        if (at + bytes.size() > regionEnd_) bytes.resize(regionEnd_ - at);
        for (std::uint32_t s = at / 0x1000 * 0x1000; s < at + bytes.size(); s += 0x1000) {
            if (erased_.insert(s).second) flash.replace(s, 0x1000, 0x1000, '\xFF');
        }
        program(at, bytes);
    }

    std::string begin(const Request& r) {
        const std::uint32_t size = word(r.data, 0), blocks = word(r.data, 1),
                            blockSize = word(r.data, 2), offset = word(r.data, 3);
        char text[96];
        std::snprintf(text, sizeof text, "%s 0x%05x 0x%05x %u 0x%x",
                      r.op == op::flashBegin ? "BEGIN" : "DEFL_BEGIN", offset, size, blocks,
                      blockSize);
        begins.push_back(text);
        if (r.data.size() != 20 || word(r.data, 4) != 0) return refused(r.op, 0x05);
        if (blockSize > maxBlockSize) return refused(r.op, 0x05);
        if (offset % 0x1000) return refused(r.op, 0x06);
        const std::uint32_t end = offset + (size + 0xFFF) / 0x1000 * 0x1000;
        if (end > flash.size()) return refused(r.op, 0x06);
        flash.replace(offset, end - offset, end - offset, '\xFF');
        endInflate();
        write_ = Write{r.op == op::flashDeflBegin, offset, blockSize, 0, 0};
        if (write_.compressed) {
            inflater_ = z_stream{};
            inflateInit(&inflater_);
            inflating_ = true;
        }
        return romReply(r.op);
    }

    std::string data(const Request& r) {
        ++dataBlocks_;
        const std::uint32_t sequence = word(r.data, 1);
        const std::string payload = r.data.substr(16);
        if (sequence != write_.next) return refused(r.op, 0x05);
        if (auto it = refuse.find(dataBlocks_); it != refuse.end()) {
            if (it->second == 0x07) ++write_.next;  // counted, not written
            return refused(r.op, it->second);
        }
        ++write_.next;
        if (!write_.compressed) {
            program(write_.offset + sequence * write_.blockSize, payload);
        } else {
            inflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
            inflater_.avail_in = static_cast<uInt>(payload.size());
            int rc;
            do {
                unsigned char out[4096];
                inflater_.next_out = out;
                inflater_.avail_out = sizeof out;
                rc = inflate(&inflater_, Z_NO_FLUSH);
                held_.append(reinterpret_cast<char*>(out), sizeof out - inflater_.avail_out);
            } while (rc == Z_OK && (inflater_.avail_in > 0 || inflater_.avail_out == 0));
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return refused(r.op, 0x0B);
            const std::size_t ready =
                rc == Z_STREAM_END ? held_.size() : held_.size() / holdBack * holdBack;
            program(write_.offset + write_.written, held_.substr(0, ready));
            write_.written += static_cast<std::uint32_t>(ready);
            held_.erase(0, ready);
        }
        return lose.count(dataBlocks_) ? std::string() : romReply(r.op);
    }

    void program(std::uint32_t at, const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) flash[at + i] &= bytes[i];
    }

    void endInflate() {
        if (inflating_) inflateEnd(&inflater_);
        inflating_ = false;
        held_.clear();
    }

    struct Write {
        bool compressed = false;
        std::uint32_t offset = 0, blockSize = 0, next = 0, written = 0;
    } write_;
    int dataBlocks_ = 0;
    bool running_ = false, dead_ = false;
    std::string bootLines_;
    std::uint8_t sticky_ = 0;
    int lastAccepted_ = -1;
    std::uint32_t regionEnd_ = 0;
    std::set<std::uint32_t> erased_;  // sectors the program erased since its begin
    z_stream inflater_{};
    bool inflating_ = false;
    std::string held_;
};

}  // namespace flasher::testing
