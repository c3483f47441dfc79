// The RAM program's commands and error codes (docs/flasher-ram-program.md).
#pragma once

#include <stdint.h>

namespace stub {

enum Op : uint8_t {
    kFlashBegin = 0x02,
    kFlashData = 0x03,
    kFlashEnd = 0x04,
    kSync = 0x08,
    kWriteReg = 0x09,
    kReadReg = 0x0A,
    kSpiSetParams = 0x0B,
    kSpiAttach = 0x0D,
    kChangeBaudrate = 0x0F,
    kDeflBegin = 0x10,
    kDeflData = 0x11,
    kDeflEnd = 0x12,
    kFlashMd5 = 0x13,
    kEraseFlash = 0xD0,
    kEraseRegion = 0xD1,
    kReadFlash = 0xD2,
    kEraseRegionLater = 0xE0,
    kWaitIdle = 0xE1,
};

// Error codes, in the second status byte of a reply.
constexpr uint8_t kOk = 0;
constexpr uint8_t kBadLength = 0xC0;
constexpr uint8_t kBadChecksum = 0xC1;
constexpr uint8_t kBadBlockSize = 0xC2;
constexpr uint8_t kInvalidCommand = 0xC3;
constexpr uint8_t kFlashFailed = 0xC4;
constexpr uint8_t kUnlockFailed = 0xC5;
constexpr uint8_t kBadAddress = 0xC6;
constexpr uint8_t kInflateError = 0xC7;
constexpr uint8_t kDataMissing = 0xC8;
constexpr uint8_t kUnknownCommand = 0xFF;

constexpr uint32_t kMaxBlockSize = 0x4000;
constexpr uint32_t kSectorSize = 0x1000;
constexpr uint32_t kBlockSize64 = 0x10000;
constexpr uint32_t kDefaultFlashSize = 2u << 20;
constexpr uint32_t kMaxFlashSize = 16u << 20;
// Packets a READ_FLASH may have unacknowledged: esptool-js asks for 1024. Only a count, as
// the program reads the flash as the host acknowledges.
constexpr uint32_t kMaxReadInFlight = 1024;
constexpr uint8_t kGreeting[] = {0xC0, 'O', 'H', 'A', 'I', 0xC0};

}  // namespace stub
