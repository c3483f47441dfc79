// The RAM program on the ESP32-C3: the ROM's routines behind Hardware, the UART's receive
// interrupt, the watchdogs, and the main loop. Addresses: docs/ram-loader facts and esp-idf's
// esp32c3.rom.ld; registers: the ESP32-C3 Technical Reference Manual.
#include "tools/flasher/stub/engine.h"

namespace {

inline volatile uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
void setBits(uint32_t address, uint32_t bits) {
    reg(address) = reg(address) | bits;
}
void clearBits(uint32_t address, uint32_t bits) {
    reg(address) = reg(address) & ~bits;
}

// UART0.
constexpr uint32_t kUartFifo = 0x60000000;
constexpr uint32_t kUartIntEna = 0x6000000C;
constexpr uint32_t kUartIntClr = 0x60000010;
constexpr uint32_t kUartClkdiv = 0x60000014;
constexpr uint32_t kUartStatus = 0x6000001C;
constexpr uint32_t kUartConf1 = 0x60000024;
constexpr uint32_t kRxFull = 1u << 0, kRxOverflow = 1u << 4, kRxTimeout = 1u << 8;
constexpr uint32_t kRxTimeoutEnable = 1u << 21;  // in CONF1

// The interrupt matrix: UART0 is source 21, taken on CPU line 17.
constexpr uint32_t kMatrix = 0x600C2000;
constexpr uint32_t kUartSource = 21, kLine = 17;
constexpr uint32_t kCpuIntEnable = kMatrix + 0x104, kCpuIntType = kMatrix + 0x108;
constexpr uint32_t kCpuIntPriority = kMatrix + 0x114, kCpuIntThreshold = kMatrix + 0x194;

// Watchdogs: what can reset the chip while a long write runs in download mode.
// - MWDT0 (timer group 0) and the RTC watchdog: the hardware arms both for a flash boot only
//   ("Flash Boot Protection", Watchdog Timers chapter of the Technical Reference Manual), so a
//   UART download boot starts without them; MWDT1 is never armed by the ROM.
// - But a reset through the built-in USB-Serial/JTAG (or a chip reset that is not a power-on
//   one) leaves the RTC domain running: an RTC watchdog the previous application armed keeps
//   counting into download mode and resets the chip mid-write (espflash pull request #169; our
//   flasher facts note turns it off for that case).
// - The super watchdog (RTC domain, Technical Reference Manual "Super Watchdog") runs unless
//   fed or set to feed itself (RTC_CNTL_SWD_AUTO_FEED_EN).
// None is modelled by the emulator. The program therefore turns off the RTC watchdog and both
// MWDTs and sets the super watchdog to feed itself, whatever the way in (register addresses:
// esp-idf soc/esp32c3 rtc_cntl_reg.h and timer_group_reg.h).
constexpr uint32_t kRtcWdtConfig0 = 0x60008090, kRtcWdtProtect = 0x600080A8;
constexpr uint32_t kSwdConf = 0x600080AC, kSwdProtect = 0x600080B0;
constexpr uint32_t kRtcWdtKey = 0x50D83AA1, kSwdKey = 0x8F1D312A, kSwdAutoFeed = 1u << 31;
constexpr uint32_t kTimerGroups[] = {0x6001F000, 0x60020000};
constexpr uint32_t kMwdtConfig0 = 0x48, kMwdtProtect = 0x64, kMwdtUpdate = 1u << 22;
constexpr uint32_t kRtcOptions0 = 0x60008000, kSoftwareSystemReset = 1u << 31;

// ROM routines; stub.ld gives their addresses.
extern "C" {
void ets_delay_us(uint32_t us);
int tinfl_decompress(void* state, const uint8_t* in, size_t* inSize, uint8_t* outStart,
                     uint8_t* outNext, size_t* outSize, uint32_t flags);
int esp_rom_spiflash_erase_block(uint32_t block);
int esp_rom_spiflash_erase_sector(uint32_t sector);
int esp_rom_spiflash_write(uint32_t address, const uint32_t* from, int32_t size);
int esp_rom_spiflash_read(uint32_t address, uint32_t* to, int32_t size);
int esp_rom_spiflash_config_param(uint32_t id, uint32_t size, uint32_t block, uint32_t sector,
                                  uint32_t page, uint32_t statusMask);
int esp_rom_spiflash_unlock();
void esp_rom_spiflash_attach(uint32_t config, bool legacy);
void MD5Init(void* context);
void MD5Update(void* context, const uint8_t* bytes, uint32_t size);
void MD5Final(uint8_t* digest, void* context);
}

constexpr uint32_t kTinflParseZlibHeader = 1, kTinflHasMoreInput = 2;
constexpr uint32_t kChipEraseCommand = 0x60002000, kChipEraseBit = 1u << 22;
constexpr uint32_t kSpiStatus = 0x6000202C;  // the flash's status, as the last RDSR read it

// a * b / c without libgcc's 64-bit division (a KiB of code for one baud rate change).
uint32_t scale(uint32_t a, uint32_t b, uint32_t c) {
    uint64_t product = uint64_t{a} * b, remainder = 0;
    uint32_t quotient = 0;
    for (int bit = 63; bit >= 0; --bit) {
        remainder = remainder << 1 | ((product >> bit) & 1);
        if (remainder >= c) {
            remainder -= c;
            if (bit < 32) quotient |= 1u << bit;
        }
    }
    return quotient;
}

class Chip final : public stub::Hardware {
  public:
    void send(const uint8_t* bytes, size_t size) override {
        for (size_t i = 0; i < size; ++i) {
            while (((reg(kUartStatus) >> 16) & 0x3FF) >= 126) {
            }
            reg(kUartFifo) = bytes[i];
        }
    }
    void lock() override { asm volatile("csrci mstatus, 8" ::: "memory"); }
    void unlock() override { asm volatile("csrsi mstatus, 8" ::: "memory"); }

    uint32_t readReg(uint32_t address) override { return reg(address); }
    void writeReg(uint32_t address, uint32_t value, uint32_t mask, uint32_t wait) override {
        reg(address) = mask == 0xFFFFFFFF ? value : (reg(address) & ~mask) | (value & mask);
        if (wait) ets_delay_us(wait);
    }
    void changeBaud(uint32_t newBaud, uint32_t oldBaud) override {
        while ((reg(kUartStatus) >> 16) & 0x3FF) {
        }
        ets_delay_us(oldBaud ? 30000000 / oldBaud + 100 : 2000);  // the last characters' bits
        uint32_t div = reg(kUartClkdiv);
        uint32_t sixteenths = (div & 0xFFF) << 4 | ((div >> 20) & 0xF);
        // Scaling the running divider keeps whatever clock the ROM chose; without the old rate,
        // the 40 MHz crystal the ROM loader runs its UART from.
        sixteenths = oldBaud ? scale(sixteenths, oldBaud, newBaud) : 640000000u / newBaud;
        reg(kUartClkdiv) = (div & ~0xF00FFFu) | sixteenths >> 4 | (sixteenths & 0xF) << 20;
    }
    void reboot() override {
        while ((reg(kUartStatus) >> 16) & 0x3FF) {
        }
        ets_delay_us(2000);
        setBits(kRtcOptions0, kSoftwareSystemReset);
        for (;;) {
        }
    }

    bool attach(uint32_t config) override {
        esp_rom_spiflash_attach(config, false);
        return true;
    }
    bool setParams(uint32_t id, uint32_t size, uint32_t block, uint32_t sector, uint32_t page,
                   uint32_t mask) override {
        return esp_rom_spiflash_config_param(id, size, block, sector, page, mask) == 0;
    }
    bool unlockFlash() override { return esp_rom_spiflash_unlock() == 0; }
    bool eraseSector(uint32_t address) override {
        return esp_rom_spiflash_erase_sector(address / stub::kSectorSize) == 0;
    }
    bool eraseBlock(uint32_t address) override {
        return esp_rom_spiflash_erase_block(address / stub::kBlockSize64) == 0;
    }
    bool eraseChip() override {
        // The controller's own chip-erase command; the ROM's unlock left write enable to us.
        if (esp_rom_spiflash_unlock() != 0) return false;
        reg(kChipEraseCommand) = 1u << 30;  // write enable
        while (reg(kChipEraseCommand)) {
        }
        reg(kChipEraseCommand) = kChipEraseBit;
        while (reg(kChipEraseCommand)) {
        }
        do {
            reg(kChipEraseCommand) = 1u << 27;  // read status
            while (reg(kChipEraseCommand)) {
            }
        } while (reg(kSpiStatus) & 1);
        return true;
    }
    bool write(uint32_t address, const uint8_t* bytes, uint32_t size) override {
        return esp_rom_spiflash_write(address, reinterpret_cast<const uint32_t*>(bytes), size) == 0;
    }
    bool read(uint32_t address, uint8_t* bytes, uint32_t size) override {
        return esp_rom_spiflash_read(address, reinterpret_cast<uint32_t*>(bytes), size) == 0;
    }

    void md5Init(stub::Md5Context* context) override { MD5Init(context); }
    void md5Update(stub::Md5Context* context, const uint8_t* bytes, uint32_t size) override {
        MD5Update(context, bytes, size);
    }
    void md5Final(stub::Md5Context* context, uint8_t digest[16]) override {
        MD5Final(digest, context);
    }

    void inflateStart() override { inflater_[0] = 0; }  // tinfl_init: m_state = 0
    int inflate(const uint8_t* in, size_t* inSize, uint8_t* dictionary, size_t offset,
                size_t* outSize, bool moreInput) override {
        return tinfl_decompress(inflater_, in, inSize, dictionary, dictionary + offset, outSize,
                                kTinflParseZlibHeader | (moreInput ? kTinflHasMoreInput : 0));
    }

  private:
    // tinfl_decompressor (the ROM's miniz.h): 10989 bytes; only its first word is set here.
    uint32_t inflater_[2816];
};

Chip chip;
stub::Engine engine;

void stopWatchdogs() {
    reg(kRtcWdtProtect) = kRtcWdtKey;
    reg(kRtcWdtConfig0) = 0;
    reg(kRtcWdtProtect) = 0;
    reg(kSwdProtect) = kSwdKey;
    setBits(kSwdConf, kSwdAutoFeed);
    reg(kSwdProtect) = 0;
    for (uint32_t group : kTimerGroups) {
        reg(group + kMwdtProtect) = kRtcWdtKey;
        reg(group + kMwdtConfig0) = 0;
        reg(group + kMwdtConfig0) = kMwdtUpdate;
        reg(group + kMwdtProtect) = 0;
    }
}

}  // namespace

// The handler of CPU line 17 (start.S saves the registers): FIFO into the ring, then frames.
extern "C" void stub_uart_interrupt() {
    // Cleared first: a byte that comes in while the FIFO drains raises the line again.
    reg(kUartIntClr) = kRxFull | kRxOverflow | kRxTimeout;
    while (reg(kUartStatus) & 0x3FF) engine.put(static_cast<uint8_t>(reg(kUartFifo)));
    engine.receive();
}

extern "C" [[noreturn]] void stub_main() {
    // start.S came in with interrupts off; the ROM's UART interrupt goes off for good.
    reg(kUartIntEna) = 0;
    reg(kUartIntClr) = 0xFFFFFFFF;
    stopWatchdogs();
    engine.start(&chip);

    reg(kMatrix + 4 * kUartSource) = kLine;
    clearBits(kCpuIntType, 1u << kLine);  // level
    reg(kCpuIntPriority + 4 * kLine) = 5;
    reg(kCpuIntThreshold) = 1;
    reg(kCpuIntEnable) = 1u << kLine;  // and none of the ROM's lines
    // An interrupt as bytes come (the FIFO holds 128, and the main loop may be in a ROM call):
    // the threshold counts bytes beyond it, so the receive time-out (10 bit times idle, its
    // default) brings in a frame's last byte.
    reg(kUartConf1) = (reg(kUartConf1) & ~0x1FFu) | 1 | kRxTimeoutEnable;
    reg(kUartIntEna) = kRxFull | kRxOverflow | kRxTimeout;

    chip.send(stub::kGreeting, sizeof stub::kGreeting);
    chip.unlock();
    for (;;) engine.work();
}

// What the compiler may call for copies and clears in a freestanding build.
extern "C" void* memcpy(void* to, const void* from, size_t size) {
    auto* d = static_cast<uint8_t*>(to);
    const auto* s = static_cast<const uint8_t*>(from);
    while (size--) *d++ = *s++;
    return to;
}
extern "C" void* memset(void* to, int value, size_t size) {
    auto* d = static_cast<uint8_t*>(to);
    while (size--) *d++ = static_cast<uint8_t>(value);
    return to;
}
extern "C" void __cxa_pure_virtual() {
    for (;;) {
    }
}
