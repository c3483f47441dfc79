// A scripted ESP32-C3 ROM with a flash behind it, for the write path's unit tests: begins erase,
// blocks (plain or zlib) land where the real ROM puts them, and chosen data blocks fail as the
// real ROM's do.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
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

    FakeLink::Script script() {
        return [this](const Request& r) { return answer(r); };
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
            default:
                return romReply(r.op);
        }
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
    z_stream inflater_{};
    bool inflating_ = false;
    std::string held_;
};

}  // namespace flasher::testing
