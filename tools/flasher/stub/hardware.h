// What the RAM program needs from the chip: UART out, the flash, MD5, inflate, registers.
// The chip's version calls the ROM; the tests' version is a RAM flash.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stub {

// tinfl's status values, also what a host inflater reports.
enum InflateStatus : int {
    kInflateFailed = -1,
    kInflateDone = 0,
    kInflateNeedsInput = 1,
    kInflateHasOutput = 2,
};

// Room for the ROM's MD5 context (88 bytes).
struct Md5Context {
    uint32_t words[24];
};

class Hardware {
  public:
    // Writes bytes to the UART, waiting for room in its FIFO.
    virtual void send(const uint8_t* bytes, size_t size) = 0;
    // Masks and unmasks the receive interrupt, whose handler runs Engine::receive.
    virtual void lock() = 0;
    virtual void unlock() = 0;

    virtual uint32_t readReg(uint32_t address) = 0;
    virtual void writeReg(uint32_t address, uint32_t value, uint32_t mask, uint32_t delayUs) = 0;
    // Switches the UART once the last reply has left, the divider scaled by old / new.
    virtual void changeBaud(uint32_t newBaud, uint32_t oldBaud) = 0;
    virtual void reboot() = 0;

    // Flash: each returns true when it worked. Addresses and sizes are checked by the caller;
    // write and read take 4-byte aligned addresses, sizes and buffers.
    virtual bool attach(uint32_t config) = 0;
    virtual bool setParams(uint32_t id, uint32_t size, uint32_t block, uint32_t sector,
                           uint32_t page, uint32_t statusMask) = 0;
    virtual bool unlockFlash() = 0;
    virtual bool eraseSector(uint32_t address) = 0;  // 4 KiB
    virtual bool eraseBlock(uint32_t address) = 0;   // 64 KiB
    virtual bool eraseChip() = 0;
    virtual bool write(uint32_t address, const uint8_t* bytes, uint32_t size) = 0;
    virtual bool read(uint32_t address, uint8_t* bytes, uint32_t size) = 0;

    virtual void md5Init(Md5Context* context) = 0;
    virtual void md5Update(Md5Context* context, const uint8_t* bytes, uint32_t size) = 0;
    virtual void md5Final(Md5Context* context, uint8_t digest[16]) = 0;

    // One zlib stream in pieces: output goes to dictionary[offset..size) of a 32 KiB window
    // whose earlier bytes are the stream's history (tinfl's wrapping mode).
    virtual void inflateStart() = 0;
    virtual int inflate(const uint8_t* in, size_t* inSize, uint8_t* dictionary, size_t offset,
                        size_t* outSize, bool moreInput) = 0;

  protected:
    ~Hardware() = default;
};

}  // namespace stub
