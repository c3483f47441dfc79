// The RAM program's protocol: SLIP frames in, requests checked, data blocks acknowledged and
// queued, and the flash work done behind them. Portable: the chip and the tests both run it.
//
// Two contexts share it. receive() runs with the receive interrupt masked (in its handler, or
// under Hardware::lock): it decodes frames, answers the quick requests and acknowledges data
// blocks at once. work() runs in the main loop with the interrupt open: it inflates, erases and
// programs, and carries out the requests that need the flash idle. So an acknowledgement never
// waits behind an erase.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tools/flasher/stub/hardware.h"
#include "tools/flasher/stub/protocol.h"

namespace stub {

constexpr uint32_t kRingSize = 8192;  // a power of two
constexpr unsigned kBuffers = 3;      // one receiving, the others queued
constexpr uint32_t kDictionarySize = 32768;
constexpr unsigned kStretches = 16;
constexpr uint32_t kSmallData = 64;  // request data kept for requests that are not blocks

class Engine {
  public:
    // Sets every field (no constructor: the chip's copy lives in zeroed RAM).
    void start(Hardware* hardware);

    // Called by the interrupt handler for each received byte; false when the ring is full.
    bool put(uint8_t byte) {
        uint32_t head = ringHead_;
        if (head - ringTail_ == kRingSize) return false;
        ring_[head & (kRingSize - 1)] = byte;
        ringHead_ = head + 1;
        return true;
    }
    // Decodes what the ring holds. Runs with the receive interrupt masked.
    void receive();
    // One step of flash work or of a waiting request; false when there was nothing to do.
    bool work();

  private:
    enum class Mode : uint8_t { kNormal, kPending, kReadFlash };
    enum class Kind : uint8_t { kNone, kPlain, kDeflate };
    struct Stretch {
        uint32_t start, end;
    };

    bool takeByte(uint8_t byte);
    void endFrame();
    void handleBlock();
    void handleQuick();
    void reply(uint8_t op, uint32_t value, const uint8_t* data, uint32_t size, uint8_t code);
    void sendEscaped(const uint8_t* bytes, uint32_t size);
    void sendFrame(const uint8_t* bytes, uint32_t size);
    void ack(uint8_t op, uint8_t code) { reply(op, 0, nullptr, 0, code); }
    int freeBuffer() const;
    void release(unsigned buffer);
    void resume();

    void execute();
    uint8_t begin(Kind kind);
    uint8_t end(Kind kind);
    uint8_t md5(uint8_t digest[16]);
    uint8_t addStretch(uint32_t start, uint32_t end);
    bool readStep();
    void applyBlock(unsigned buffer, uint32_t seq, uint32_t size);
    void inflateBlock(const uint8_t* in, uint32_t size, bool last);
    bool flushOutput(bool final);
    bool program(uint32_t address, const uint8_t* bytes, uint32_t size);
    bool eraseAhead(uint32_t end);
    bool eraseUnit(uint32_t* start, uint32_t end);
    void fail(uint8_t code) {
        if (!error_) error_ = code;
    }
    bool inFlash(uint32_t address, uint32_t size) const {
        return address <= flashSize_ && size <= flashSize_ - address;
    }

    Hardware* hw_;

    // Receive side (receive(), interrupt masked).
    volatile uint32_t ringHead_, ringTail_;
    uint8_t ring_[kRingSize];
    bool inFrame_, escaped_, overflow_;
    uint32_t frameSize_;
    uint8_t head_[8];
    uint8_t small_[kSmallData];
    int receiving_;  // the buffer a data block is received into, or -1
    uint8_t sum_;

    // Shared, changed under the lock.
    volatile Mode mode_;
    volatile bool ackOwed_;
    uint8_t owedOp_;
    unsigned busy_;  // bit per buffer: receiving or queued
    unsigned queue_[kBuffers];
    uint32_t queueSeq_[kBuffers], queueSize_[kBuffers];
    volatile unsigned queueHead_, queueCount_;
    volatile uint8_t error_;  // sticky until the next begin
    uint8_t laterError_;      // of a background erase
    volatile uint32_t readAcked_;
    uint8_t pendingOp_;
    uint32_t pendingSize_;
    uint8_t pending_[kSmallData];

    // The write in progress, as the receive side checks it.
    Kind kind_;
    uint32_t offset_, regionEnd_, blocks_, blockSize_, nextSeq_, received_;
    uint32_t flashSize_;
    bool unlocked_;

    // The flash side (work()).
    uint32_t erasedEnd_;
    uint32_t outAddress_, outLimit_;  // where inflated bytes go, and where they must stop
    uint32_t dictOffset_, dictFlushed_;
    bool streamDone_;
    Stretch stretches_[kStretches];
    unsigned stretchCount_;
    uint32_t readAddress_, readEnd_, readSent_, readPacket_, readInFlight_;
    Md5Context readMd5_;

    alignas(4) uint8_t buffers_[kBuffers][kMaxBlockSize];
    alignas(4) uint8_t dictionary_[kDictionarySize];
    alignas(4) uint8_t tail_[4];
};

}  // namespace stub
