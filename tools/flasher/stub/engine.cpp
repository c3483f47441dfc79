// The RAM program's protocol engine: see engine.h for who runs what.
#include "tools/flasher/stub/engine.h"

namespace stub {
namespace {

// Reads a little-endian word: bytes 01 02 03 04 give 0x04030201. The top byte is widened first, so
// a set high bit is shifted as unsigned rather than into an int's sign bit.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Only these two requests carry a payload that takeByte stores in one of buffers_ rather than in
// small_.
bool isBlockOp(uint8_t op) {
    return op == kFlashData || op == kDeflData;
}

// Requests carried out by work() once the queued flash work is done.
bool waitsForIdle(uint8_t op) {
    switch (op) {
        case kFlashBegin:
        case kFlashEnd:
        case kWriteReg:
        case kSpiSetParams:
        case kSpiAttach:
        case kChangeBaudrate:
        case kDeflBegin:
        case kDeflEnd:
        case kFlashMd5:
        case kEraseFlash:
        case kEraseRegion:
        case kReadFlash:
        case kWaitIdle:
            return true;
        default:
            return false;
    }
}

// Valid only when unit is a power of two, since it masks instead of dividing: roundUp(5000, 4096)
// is 8192 and roundUp(8192, 4096) stays 8192.
uint32_t roundUp(uint32_t value, uint32_t unit) {
    return (value + unit - 1) & ~(unit - 1);
}

}  // namespace

// Puts every field into its idle state. stub_main calls it before it enables the UART interrupt,
// so nothing else touches the engine while this runs.
void Engine::start(Hardware* hardware) {
    hw_ = hardware;
    ringHead_ = 0;
    ringTail_ = 0;
    inFrame_ = escaped_ = overflow_ = false;
    frameSize_ = 0;
    // -1 means no buffer is claimed for a block payload; takeByte claims one at the payload's
    // first byte.
    receiving_ = -1;
    sum_ = 0;
    mode_ = Mode::kNormal;
    ackOwed_ = false;
    owedOp_ = 0;
    busy_ = 0;
    queueHead_ = 0;
    queueCount_ = 0;
    error_ = 0;
    laterError_ = 0;
    readAcked_ = 0;
    pendingOp_ = 0;
    pendingSize_ = 0;
    kind_ = Kind::kNone;
    offset_ = regionEnd_ = blocks_ = blockSize_ = nextSeq_ = received_ = 0;
    flashSize_ = kDefaultFlashSize;
    unlocked_ = false;
    erasedEnd_ = outAddress_ = outLimit_ = dictOffset_ = dictFlushed_ = 0;
    streamDone_ = false;
    stretchCount_ = 0;
    readAddress_ = readEnd_ = readSent_ = readPacket_ = readInFlight_ = 0;
}

// ---- Receive side: runs with the receive interrupt masked ----

void Engine::receive() {
    // A byte leaves the ring only once takeByte accepts it. A byte that is refused stays at
    // ringTail_ and is offered again by a later receive() call from work() or execute().
    while (ringTail_ != ringHead_) {
        // Backpressure: while a command waits for the main loop, or an ack is held back for lack
        // of a buffer, later bytes stay in the ring unread.
        if (mode_ == Mode::kPending || ackOwed_) return;
        // The mask wraps the free-running indices, so kRingSize must be a power of two.
        if (!takeByte(ring_[ringTail_ & (kRingSize - 1)])) return;
        ringTail_ = ringTail_ + 1;
    }
}

// False when the byte must wait: a data block's payload begins and no buffer is free.
bool Engine::takeByte(uint8_t byte) {
    // Outside a frame, every byte except the delimiter is dropped, such as a boot log or noise.
    if (!inFrame_) {
        if (byte == 0xC0) {
            inFrame_ = true;
            frameSize_ = 0;
            escaped_ = false;
        }
        return true;
    }
    if (byte == 0xC0) {
        // A frame's closing delimiter may also open the next one.
        if (frameSize_ > 0) endFrame();
        frameSize_ = 0;
        escaped_ = false;
        return true;
    }
    // frameSize_ counts decoded bytes. Bytes 0–7 are the header (direction, op, 16-bit size,
    // checksum), and for a data block bytes 8–23 are its four words. From decoded byte 24 on comes
    // the payload.
    bool block = frameSize_ >= 24 && head_[0] == 0 && isBlockOp(head_[1]);
    if (block && receiving_ < 0) {
        int free = freeBuffer();
        // Refusing the byte leaves it in the ring. The frame resumes once work() releases a
        // buffer.
        if (free < 0) return false;
        receiving_ = free;
        busy_ |= 1u << free;
    }
    if (escaped_) {
        escaped_ = false;
        // An unknown escape pair is not rejected: its second byte is taken as it stands.
        byte = byte == 0xDC ? 0xC0 : byte == 0xDD ? 0xDB : byte;
    } else if (byte == 0xDB) {
        escaped_ = true;
        return true;
    }
    uint32_t i = frameSize_++;
    // The checksum and overflow state restart at a frame's first decoded byte, not at the
    // delimiter, so an empty frame between two delimiters changes nothing.
    if (i == 0) {
        overflow_ = false;
        sum_ = 0xEF;
    }
    // After the header, a data block's four words still take the next branch down: block stays
    // false below byte 24, so they land in small_.
    if (i < 8) {
        head_[i] = byte;
    } else if (block) {
        uint32_t k = i - 24;
        if (k < kMaxBlockSize) {
            buffers_[receiving_][k] = byte;
        } else {
            // Extra bytes are dropped but the frame is still read to its delimiter. endFrame then
            // reports the overflow as a bad length.
            overflow_ = true;
        }
        // The checksum covers the payload only, starting from 0xEF. It is compared with header
        // bytes 4–7 in handleBlock.
        sum_ ^= byte;
    } else if (i - 8 < kSmallData) {
        small_[i - 8] = byte;
    } else {
        overflow_ = true;
    }
    return true;
}

void Engine::endFrame() {
    uint32_t n = frameSize_;
    // While a read is streaming, only 4-byte frames count, and they are read through head_ because
    // the first 8 bytes always go there.
    if (mode_ == Mode::kReadFlash) {
        // The host's running total of the bytes it has.
        if (n == 4) readAcked_ = le32(head_);
        return;
    }
    uint8_t op = n >= 2 ? head_[1] : 0;
    // Checks for a request (direction 0) whose size field matches the bytes received. A 24-byte
    // frame must carry size 16. A failed check frees any claimed buffer so it is not lost.
    if (n < 8 || head_[0] != 0 || static_cast<uint32_t>(head_[2] | head_[3] << 8) != n - 8) {
        if (receiving_ >= 0) release(receiving_);
        receiving_ = -1;
        ack(op, kBadLength);
        return;
    }
    uint32_t size = n - 8;
    if (isBlockOp(op)) {
        handleBlock();
        return;
    }
    if (overflow_) {
        ack(op, kBadLength);
    } else if (waitsForIdle(op)) {
        // pending_ holds the arguments that execute() reads. From here until execute() ends,
        // receive() takes no further bytes.
        for (uint32_t i = 0; i < size; ++i) pending_[i] = small_[i];
        pendingOp_ = op;
        pendingSize_ = size;
        mode_ = Mode::kPending;
    } else {
        handleQuick();
    }
}

// Runs from the interrupt: these requests are answered at once, even while flash work is queued.
void Engine::handleQuick() {
    uint8_t op = head_[1];
    uint32_t size = frameSize_ - 8;
    switch (op) {
        case kSync:
            ack(op, kOk);
            break;
        case kReadReg:
            if (size != 4) {
                ack(op, kBadLength);
            } else {
                reply(op, hw_->readReg(le32(small_)), nullptr, 0, kOk);
            }
            break;
        case kEraseRegionLater: {
            // Both words are read before the size is checked. They are used only once size is 8.
            uint32_t offset = le32(small_), length = le32(small_ + 4);
            if (size != 8) {
                ack(op, kBadLength);
            } else if (offset % kSectorSize || length % kSectorSize || !inFlash(offset, length)) {
                ack(op, kBadAddress);
            } else {
                // The region is only queued here. work() erases it a unit at a time when nothing
                // more urgent waits, and WaitIdle reports the first failure.
                ack(op, addStretch(offset, offset + length));
            }
            break;
        }
        default:
            ack(op, kUnknownCommand);
    }
}

void Engine::handleBlock() {
    uint8_t op = head_[1];
    uint32_t size = frameSize_ - 8;
    int buffer = receiving_;
    receiving_ = -1;
    uint32_t length = le32(small_), seq = le32(small_ + 4);
    uint8_t code = kOk;
    // The checks run in this order, so a frame that fails several is answered with the first
    // failure's code.
    if (size < 16 || overflow_ || length != size - 16) {
        code = kBadLength;
    } else if (kind_ != (op == kFlashData ? Kind::kPlain : Kind::kDeflate)) {
        code = kInvalidCommand;
    } else if (length == 0) {
        code = kBadBlockSize;
    } else if (length > blockSize_) {
        code = kBadLength;
    } else if (le32(head_ + 4) != sum_) {
        code = kBadChecksum;
    } else if (received_ > 0 && seq == nextSeq_ - 1) {
        // Its reply was lost: answer again, apply once.
        code = error_;
    } else if (seq != nextSeq_ || seq >= blocks_) {
        // A block may only be the next in sequence and within the count that begin() announced.
        code = kInvalidCommand;
    } else if (error_) {
        code = error_;
    } else if (kind_ == Kind::kPlain &&
               uint64_t{offset_} + uint64_t{seq} * blockSize_ + length > flashSize_) {
        // Computed in 64 bits, so a large seq times blockSize_ cannot wrap past the check.
        code = kBadAddress;
    } else {
        ++received_;
        ++nextSeq_;
        // Each queued block keeps its buffer busy until work() has applied it. The queue therefore
        // never holds more than kBuffers entries.
        unsigned slot = (queueHead_ + queueCount_) % kBuffers;
        queue_[slot] = buffer;
        queueSeq_[slot] = seq;
        queueSize_[slot] = length;
        queueCount_ = queueCount_ + 1;
        // Acknowledged once the next block has somewhere to go.
        if (freeBuffer() < 0) {
            // The ack is held back until work() frees a buffer. Meanwhile receive() stops, so the
            // host's next block waits in the ring, and the held ack carries error_ as it stands
            // after the queued block was applied.
            ackOwed_ = true;
            owedOp_ = op;
        } else {
            ack(op, kOk);
        }
        return;
    }
    // A rejected block frees its buffer at once. A repeated block is never queued again, so it is
    // written once.
    if (buffer >= 0) release(buffer);
    ack(op, code);
}

// Returns the lowest buffer whose busy_ bit is clear, or -1 when every buffer is busy.
int Engine::freeBuffer() const {
    for (unsigned i = 0; i < kBuffers; ++i) {
        if (!(busy_ & 1u << i)) return static_cast<int>(i);
    }
    return -1;
}

void Engine::release(unsigned buffer) {
    busy_ &= ~(1u << buffer);
}

// Called from the interrupt. Duplicates are not merged, so erasing the same range twice is
// possible.
uint8_t Engine::addStretch(uint32_t start, uint32_t end) {
    if (start == end) return kOk;
    // The open write's region is erased by its own blocks and its end.
    if (kind_ != Kind::kNone && start < regionEnd_ && offset_ < end) {
        // Counts the entries needed before adding any, so a stretch around the open write's region
        // is queued whole or not at all. With the region at 0x10000–0x20000, a stretch
        // 0x8000–0x30000 becomes 0x8000–0x10000 and 0x20000–0x30000. A stretch wholly inside the
        // region adds nothing and still returns kOk.
        if (stretchCount_ + (start < offset_) + (end > regionEnd_) > kStretches) return kBadLength;
        if (start < offset_) stretches_[stretchCount_++] = {start, offset_};
        if (end > regionEnd_) stretches_[stretchCount_++] = {regionEnd_, end};
        return kOk;
    }
    if (stretchCount_ == kStretches) return kBadLength;
    stretches_[stretchCount_++] = {start, end};
    return kOk;
}

void Engine::reply(uint8_t op, uint32_t value, const uint8_t* data, uint32_t size, uint8_t code) {
    // The size field counts the data and the two status bytes. A reply without data therefore says
    // 2.
    uint32_t total = size + 2;
    uint8_t head[8] = {1,
                       op,
                       static_cast<uint8_t>(total),
                       static_cast<uint8_t>(total >> 8),
                       static_cast<uint8_t>(value),
                       static_cast<uint8_t>(value >> 8),
                       static_cast<uint8_t>(value >> 16),
                       static_cast<uint8_t>(value >> 24)};
    // The first status byte flags failure: 1 for any nonzero code, followed by the code itself.
    uint8_t status[2] = {static_cast<uint8_t>(code ? 1 : 0), code};
    const uint8_t delimiter = 0xC0;
    hw_->send(&delimiter, 1);
    sendEscaped(head, 8);
    sendEscaped(data, size);
    sendEscaped(status, 2);
    hw_->send(&delimiter, 1);
}

void Engine::sendFrame(const uint8_t* bytes, uint32_t size) {
    const uint8_t delimiter = 0xC0;
    hw_->send(&delimiter, 1);
    sendEscaped(bytes, size);
    hw_->send(&delimiter, 1);
}

void Engine::sendEscaped(const uint8_t* bytes, uint32_t size) {
    uint8_t out[64];
    uint32_t n = 0;
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t b = bytes[i];
        if (b == 0xC0 || b == 0xDB) {
            out[n++] = 0xDB;
            out[n++] = b == 0xC0 ? 0xDC : 0xDD;
        } else {
            out[n++] = b;
        }
        // Flushes at 63 bytes because the next input byte may add an escape pair, so out never
        // overflows its 64 bytes.
        if (n >= sizeof out - 1) {
            hw_->send(out, n);
            n = 0;
        }
    }
    if (n) hw_->send(out, n);
}

// ---- Flash side: the main loop, interrupt open ----

bool Engine::work() {
    // Returns true when it did something. Streaming a read takes over the loop until the final
    // digest is sent.
    if (mode_ == Mode::kReadFlash) return readStep();
    if (queueCount_ > 0) {
        unsigned slot = queueHead_;
        applyBlock(queue_[slot], queueSeq_[slot], queueSize_[slot]);
        // The queue's head and count, busy_ and the held ack are shared with the interrupt's
        // handleBlock, so they change only under the lock. applyBlock itself runs unlocked,
        // leaving the interrupt free to fill other buffers.
        hw_->lock();
        release(queue_[slot]);
        queueHead_ = (slot + 1) % kBuffers;
        queueCount_ = queueCount_ - 1;
        if (ackOwed_) {
            ackOwed_ = false;
            ack(owedOp_, error_);
        }
        // Takes any bytes that waited in the ring for this buffer or for the held ack.
        receive();
        hw_->unlock();
        return true;
    }
    bool pending = mode_ == Mode::kPending;
    // program() erases only as far as its data reaches. Before any waiting command runs, the rest
    // of the sector-rounded region is erased, one unit per call.
    if (pending && kind_ != Kind::kNone && erasedEnd_ < regionEnd_) {
        if (!eraseUnit(&erasedEnd_, regionEnd_)) fail(kFlashFailed);
        return true;
    }
    if (stretchCount_ > 0) {
        // addStretch appends from the interrupt. The first entry is copied out under the lock and
        // erased unlocked, and only its start is written back.
        hw_->lock();
        Stretch next = stretches_[0];
        hw_->unlock();
        // Only the first failure is kept. error_ is left alone, so a queued erase that fails does
        // not spoil the open write.
        if (!eraseUnit(&next.start, next.end) && !laterError_) laterError_ = kFlashFailed;
        hw_->lock();
        stretches_[0].start = next.start;
        if (next.start >= next.end) {
            for (unsigned i = 1; i < stretchCount_; ++i) stretches_[i - 1] = stretches_[i];
            --stretchCount_;
        }
        hw_->unlock();
        return true;
    }
    if (pending) {
        execute();
        return true;
    }
    return false;
}

// Erases one unit from *start and moves *start past it even when the erase fails, so callers'
// loops always end. Starting at 0xF000 with end 0x30000, the units are a sector to 0x10000, then
// 64 KiB blocks to 0x20000 and 0x30000.
bool Engine::eraseUnit(uint32_t* start, uint32_t end) {
    uint32_t at = *start;
    if (at % kBlockSize64 == 0 && at < end && end - at >= kBlockSize64) {
        *start = at + kBlockSize64;
        return hw_->eraseBlock(at);
    }
    *start = at + kSectorSize;
    return hw_->eraseSector(at);
}

bool Engine::eraseAhead(uint32_t end) {
    // Units are bounded by regionEnd_, so a 64 KiB block is used only where it fits wholly inside
    // the region.
    while (erasedEnd_ < end) {
        if (!eraseUnit(&erasedEnd_, regionEnd_)) return false;
    }
    return true;
}

bool Engine::program(uint32_t address, const uint8_t* bytes, uint32_t size) {
    // A plain write's last block is padded with 0xFF past the region: that padding is left
    // out, and nothing past the region is erased, so the flash there keeps its bytes.
    uint32_t inside = address < regionEnd_ ? regionEnd_ - address : 0;
    // With regionEnd_ at 0x11000, a 0x1000-byte block at 0x10C00 has 0x400 bytes inside. If the
    // last 0xC00 bytes are all 0xFF, only 0x400 are written.
    if (size > inside) {
        bool blank = true;
        for (uint32_t i = inside; i < size && blank; ++i) blank = bytes[i] == 0xFF;
        if (blank) size = inside;
    }
    if (size == 0) return true;
    // Erases up to the data's end, but never past the region.
    if (!eraseAhead(address + size < regionEnd_ ? address + size : regionEnd_)) return false;
    uint32_t whole = size & ~3u;
    if (whole && !hw_->write(address, bytes, whole)) return false;
    if (size == whole) return true;
    // One to three leftover bytes go out as a whole word padded with 0xFF. Ten bytes become 8
    // written directly and then 2 bytes followed by FF FF.
    for (uint32_t i = 0; i < 4; ++i) tail_[i] = whole + i < size ? bytes[whole + i] : 0xFF;
    return hw_->write(address + whole, tail_, 4);
}

void Engine::applyBlock(unsigned buffer, uint32_t seq, uint32_t size) {
    if (error_) return;
    // Once the write has failed, later blocks are consumed but not applied, so the held acks and
    // end() report error_.
    if (kind_ == Kind::kPlain) {
        if (!program(offset_ + seq * blockSize_, buffers_[buffer], size)) fail(kFlashFailed);
    } else {
        // Only the block numbered blocks_ - 1 tells the inflater that no more input follows.
        inflateBlock(buffers_[buffer], size, seq + 1 == blocks_);
    }
}

void Engine::inflateBlock(const uint8_t* in, uint32_t size, bool last) {
    size_t left = size;
    while (!streamDone_) {
        // Output goes into the window at dictOffset_, with room up to the window's end.
        // flushOutput wraps the window once it is full.
        size_t inSize = left, outSize = kDictionarySize - dictOffset_;
        int status = hw_->inflate(in, &inSize, dictionary_, dictOffset_, &outSize, !last);
        in += inSize;
        left -= inSize;
        dictOffset_ += outSize;
        // The output may not run past offset plus the size given to begin(), so a stream that
        // inflates to more is refused before it is written.
        if (status < 0 || outAddress_ + (dictOffset_ - dictFlushed_) > outLimit_) {
            fail(kInflateError);
            return;
        }
        if (status == kInflateDone) streamDone_ = true;
        if (!flushOutput(streamDone_)) return;
        // The block's input is used up. The next block continues the stream, unless this one was
        // the last.
        if (status == kInflateNeedsInput && left == 0) {
            if (last) fail(kInflateError);
            return;
        }
        // A call that consumed nothing and produced nothing would loop forever, so it counts as a
        // broken stream.
        if (inSize == 0 && outSize == 0 && status != kInflateDone) {
            fail(kInflateError);
            return;
        }
    }
}

bool Engine::flushOutput(bool final) {
    uint32_t pending = dictOffset_ - dictFlushed_;
    // Writes only whole words until the stream ends, so outAddress_ stays word-aligned. With 10
    // bytes pending, 8 are written and 2 wait for the next call.
    uint32_t size = final ? pending : pending & ~3u;
    if (size) {
        if (!program(outAddress_, dictionary_ + dictFlushed_, size)) {
            fail(kFlashFailed);
            return false;
        }
        outAddress_ += size;
        dictFlushed_ += size;
    }
    // The window wraps; its size is a multiple of 4, so all of it is on the flash by now.
    if (dictOffset_ == kDictionarySize) dictOffset_ = dictFlushed_ = 0;
    return true;
}

void Engine::execute() {
    // Runs in the main loop with the interrupt open. receive() is stopped in kPending mode, and
    // the block queue is empty by now.
    const uint8_t op = pendingOp_;
    const uint8_t* d = pending_;
    const uint32_t n = pendingSize_;
    uint8_t code = kOk;
    uint8_t digest[16];
    uint32_t digestSize = 0;
    bool reboot = false, reading = false;
    uint32_t newBaud = 0, oldBaud = 0;
    switch (op) {
        case kFlashBegin:
        case kDeflBegin:
            code = n == 16 || n == 20 ? begin(op == kFlashBegin ? Kind::kPlain : Kind::kDeflate)
                                      : kBadLength;
            break;
        case kFlashEnd:
        case kDeflEnd:
            code = n == 4 ? end(op == kFlashEnd ? Kind::kPlain : Kind::kDeflate) : kBadLength;
            reboot = code == kOk && le32(d) == 0;
            break;
        case kFlashMd5:
            code = n == 16 ? md5(digest) : kBadLength;
            if (code == kOk) digestSize = 16;
            break;
        case kSpiAttach:
            code = n == 4 || n == 8 ? (hw_->attach(le32(d)) ? kOk : kFlashFailed) : kBadLength;
            break;
        case kSpiSetParams:
            if (n != 24) {
                code = kBadLength;
            } else if (le32(d + 4) == 0 || le32(d + 4) > kMaxFlashSize) {
                code = kBadAddress;
            } else if (!hw_->setParams(le32(d), le32(d + 4), le32(d + 8), le32(d + 12),
                                       le32(d + 16), le32(d + 20))) {
                code = kFlashFailed;
            } else {
                flashSize_ = le32(d + 4);
            }
            break;
        case kChangeBaudrate:
            if (n != 8 || le32(d) == 0) {
                code = kBadLength;
            } else {
                newBaud = le32(d);
                oldBaud = le32(d + 4);
            }
            break;
        case kWriteReg:
            if (n == 0 || n % 16) {
                code = kBadLength;
                break;
            }
            for (uint32_t i = 0; i < n; i += 16) {
                hw_->writeReg(le32(d + i), le32(d + i + 4), le32(d + i + 8), le32(d + i + 12));
            }
            break;
        case kEraseFlash:
            if (n != 0) {
                code = kBadLength;
            } else if (!hw_->eraseChip()) {
                code = kFlashFailed;
            } else if (kind_ != Kind::kNone && erasedEnd_ < regionEnd_) {
                erasedEnd_ = regionEnd_;
            }
            break;
        case kEraseRegion: {
            uint32_t at = le32(d), length = le32(d + 4);
            if (n != 8) {
                code = kBadLength;
            } else if (at % kSectorSize || length % kSectorSize || !inFlash(at, length)) {
                code = kBadAddress;
            } else {
                for (uint32_t end = at + length; at < end;) {
                    if (!eraseUnit(&at, end)) code = kFlashFailed;
                }
            }
            break;
        }
        case kReadFlash:
            if (n != 16) {
                code = kBadLength;
            } else if (le32(d) % 4 || !inFlash(le32(d), le32(d + 4))) {
                code = kBadAddress;
            } else if (le32(d + 8) == 0 || le32(d + 8) > kMaxBlockSize ||
                       le32(d + 12) > kMaxReadInFlight) {
                code = kBadLength;
            } else {
                readAddress_ = le32(d);
                readEnd_ = le32(d + 4);
                readPacket_ = le32(d + 8);
                readInFlight_ = le32(d + 12) ? le32(d + 12) : 1;
                readSent_ = 0;
                readAcked_ = 0;
                hw_->md5Init(&readMd5_);
                reading = true;
            }
            break;
        case kWaitIdle:
            code = n != 0 ? kBadLength : error_ ? error_ : laterError_;
            break;
    }
    // The reply is sent under the lock, so its bytes cannot interleave with an ack sent from the
    // interrupt.
    hw_->lock();
    reply(op, 0, digest, digestSize, code);
    // Switched in the same locked step as the reply, so the host's first acknowledgment after the
    // reply is read as a read total.
    if (reading) mode_ = Mode::kReadFlash;
    hw_->unlock();
    // After the reply, so the host still gets it at the old rate. Chip::changeBaud takes an old
    // rate of 0 to mean the ROM's crystal-based rate.
    if (newBaud) hw_->changeBaud(newBaud, oldBaud);
    if (reboot) hw_->reboot();
    // Otherwise return to normal and take the bytes that queued in the ring while the command
    // waited.
    if (reading) return;
    hw_->lock();
    mode_ = Mode::kNormal;
    receive();
    hw_->unlock();
}

uint8_t Engine::begin(Kind kind) {
    const uint8_t* d = pending_;
    uint32_t size = le32(d), blocks = le32(d + 4), blockSize = le32(d + 8), offset = le32(d + 12);
    if (blockSize == 0 || blockSize > kMaxBlockSize || blockSize % 4) return kBadBlockSize;
    // size and offset come from the request; unlockFlash is called only on the first begin that
    // passes these checks.
    if (offset % kSectorSize || !inFlash(offset, size)) return kBadAddress;
    if (!unlocked_) {
        if (!hw_->unlockFlash()) return kUnlockFailed;
        unlocked_ = true;
    }
    kind_ = kind;
    offset_ = erasedEnd_ = outAddress_ = offset;
    // A 5000-byte image at 0x10000 gives a region ending at 0x12000. Sectors are erased whole,
    // while outLimit_ keeps the exact end at 0x11388.
    regionEnd_ = offset + roundUp(size, kSectorSize);
    outLimit_ = offset + size;
    blocks_ = blocks;
    blockSize_ = blockSize;
    nextSeq_ = received_ = 0;
    dictOffset_ = dictFlushed_ = 0;
    streamDone_ = false;
    // A new begin clears an earlier write's failure.
    error_ = 0;
    if (kind == Kind::kDeflate) hw_->inflateStart();
    return kOk;
}

uint8_t Engine::end(Kind kind) {
    // With no write open, for example a repeated end, the last write's error or kOk is returned.
    if (kind_ == Kind::kNone) return error_;
    if (kind_ != kind) return kInvalidCommand;
    // The write is closed before the remaining checks, so any outcome ends it.
    kind_ = Kind::kNone;
    if (error_) return error_;
    if (received_ < blocks_) return kDataMissing;
    if (kind == Kind::kDeflate && !streamDone_) return kInflateError;
    return kOk;
}

uint8_t Engine::md5(uint8_t digest[16]) {
    // The same little-endian read that le32 does.
    uint32_t address = pending_[0] | pending_[1] << 8 | pending_[2] << 16 |
                       static_cast<uint32_t>(pending_[3]) << 24;
    uint32_t size = le32(pending_ + 4);
    if (address % 4 || !inFlash(address, size)) return kBadAddress;
    if (error_) return error_;
    Md5Context context;
    hw_->md5Init(&context);
    for (uint32_t done = 0; done < size;) {
        uint32_t piece = size - done < kMaxBlockSize ? size - done : kMaxBlockSize;
        // buffers_[0] is reused as scratch space. The queue is empty and no block is being
        // received while a command runs.
        if (!hw_->read(address + done, buffers_[0], roundUp(piece, 4))) return kFlashFailed;
        hw_->md5Update(&context, buffers_[0], piece);
        done += piece;
    }
    hw_->md5Final(&context, digest);
    return kOk;
}

bool Engine::readStep() {
    // Sends while the unacknowledged bytes stay under readInFlight_ packets. With packets of 4096
    // and 2 in flight, up to 8192 bytes may be outstanding.
    if (readSent_ < readEnd_ && readSent_ - readAcked_ < readInFlight_ * readPacket_) {
        uint32_t piece = readEnd_ - readSent_ < readPacket_ ? readEnd_ - readSent_ : readPacket_;
        // A read that fails still sends its packet: the final MD5 shows the fault.
        hw_->read(readAddress_ + readSent_, buffers_[0], roundUp(piece, 4));
        hw_->md5Update(&readMd5_, buffers_[0], piece);
        hw_->lock();
        sendFrame(buffers_[0], piece);
        hw_->unlock();
        readSent_ += piece;
        return true;
    }
    // The digest is sent only after the host has acknowledged every byte. The stream then ends and
    // held bytes are taken again.
    if (readSent_ == readEnd_ && readAcked_ >= readEnd_) {
        uint8_t digest[16];
        hw_->md5Final(&readMd5_, digest);
        hw_->lock();
        sendFrame(digest, 16);
        mode_ = Mode::kNormal;
        receive();
        hw_->unlock();
        return true;
    }
    // Waiting for the host's acknowledgment: nothing to do this pass.
    return false;
}

}  // namespace stub
