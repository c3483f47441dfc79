#include "tools/flasher/esp32c3.h"

#include <bit>
#include <cstdio>

namespace flasher {
namespace {

constexpr std::uint32_t kMagicRegister = 0x40001000;
constexpr std::uint32_t kMagics[] = {0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F};
// The ROM's UARTDEV_BUF_NO: 3 when it talks over the built-in USB-Serial/JTAG. The ROM of
// revision v1.1 (ECO7) keeps it 4 bytes lower than the earlier ones.
constexpr std::uint32_t kUartDeviceBefore101 = 0x3FCDF07C;
constexpr std::uint32_t kUartDeviceFrom101 = 0x3FCDF078;
constexpr std::uint32_t kUsbJtagDevice = 3;

// eFuse block 1 as the eFuse controller reads it out (EFUSE_RD_MAC_SPI_SYS_n), and the wafer
// version fields in it: minor bits 2..0 at block bits 114..116, minor bit 3 at bit 183, major
// at bits 184..185.
constexpr std::uint32_t kEfuseBlock1 = 0x60008800 + 0x44;
constexpr std::uint32_t kEfuseBlock1Word3 = kEfuseBlock1 + 3 * 4;
constexpr std::uint32_t kEfuseBlock1Word5 = kEfuseBlock1 + 5 * 4;

// The RTC control block's watchdog registers.
constexpr std::uint32_t kRtcWdtConfig0 = 0x60008090;
constexpr std::uint32_t kRtcWdtProtect = 0x600080A8;
constexpr std::uint32_t kRtcWdtKey = 0x50D83AA1;
constexpr std::uint32_t kSwdConfig = 0x600080AC;
constexpr std::uint32_t kSwdProtect = 0x600080B0;
constexpr std::uint32_t kSwdKey = 0x8F1D312A;
constexpr std::uint32_t kSwdAutoFeed = 1u << 31;

// The SPI flash controller's user-command registers.
constexpr std::uint32_t kSpiBase = 0x60002000;
constexpr std::uint32_t kSpiCmd = kSpiBase + 0x00;
constexpr std::uint32_t kSpiUsr = kSpiBase + 0x18;
constexpr std::uint32_t kSpiUsr2 = kSpiBase + 0x20;
constexpr std::uint32_t kSpiMisoDlen = kSpiBase + 0x28;
constexpr std::uint32_t kSpiW0 = kSpiBase + 0x58;
constexpr std::uint32_t kSpiCmdUsr = 1u << 18;
constexpr std::uint32_t kSpiUsrCommand = 1u << 31;
constexpr std::uint32_t kSpiUsrMiso = 1u << 28;
constexpr std::uint32_t kJedecCommand = 0x9F;

// GET_SECURITY_INFO flags.
constexpr std::uint32_t kSecureBootEnabled = 1u << 0;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace

ChipInfo detectEsp32c3(RomLoader& loader) {
    ChipInfo info;
    try {
        info.magic = loader.readReg(kMagicRegister);
    } catch (const RomError&) {
        throw ChipRefused(
            "the chip refuses to read registers: it is in Secure Download Mode, which this tool "
            "cannot flash");
    }
    std::string security;
    try {
        security = loader.securityInfo();
    } catch (const RomError&) {
        // A ROM without the command is no ESP32-C3's: the magic value decides below.
    }
    if (security.size() < 20) {
        bool known = false;
        for (std::uint32_t magic : kMagics) known = known || magic == info.magic;
        if (!known) {
            throw ChipRefused("this chip is not an ESP32-C3 (magic value " + hex(info.magic) +
                              "); wrong --chip argument?");
        }
        throw LoaderError("short security information (" + std::to_string(security.size()) +
                          " bytes)");
    }
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(security[at + i]);
        return v;
    };
    const std::uint32_t flags = u32(0);
    const unsigned cryptCount = static_cast<unsigned char>(security[4]);
    const std::uint32_t chipId = u32(12);
    info.ecoVersion = u32(16);
    if (chipId != 5) {
        throw ChipRefused("the chip reports chip id " + std::to_string(chipId) +
                          ", not the ESP32-C3's 5; wrong --chip argument?");
    }
    if (flags & kSecureBootEnabled) {
        throw ChipRefused("secure boot is enabled on this chip; this tool does not flash it");
    }
    // An odd count of set bits means flash encryption is on.
    if (std::popcount(cryptCount) % 2 == 1) {
        throw ChipRefused("flash encryption is enabled on this chip; this tool does not flash it");
    }
    info.revision = readChipRevision(loader);
    return info;
}

unsigned readChipRevision(RomLoader& loader) {
    const std::uint32_t word3 = loader.readReg(kEfuseBlock1Word3);
    const std::uint32_t word5 = loader.readReg(kEfuseBlock1Word5);
    const unsigned minor = ((word5 >> 23) & 0x1) << 3 | ((word3 >> 18) & 0x7);
    const unsigned major = (word5 >> 24) & 0x3;
    return major * 100 + minor;
}

std::uint32_t uartDeviceAddress(unsigned revision) {
    return revision >= 101 ? kUartDeviceFrom101 : kUartDeviceBefore101;
}

bool usesUsbJtag(RomLoader& loader, unsigned revision) {
    return (loader.readReg(uartDeviceAddress(revision)) & 0xFF) == kUsbJtagDevice;
}

void disableWatchdogs(RomLoader& loader) {
    loader.writeReg(kRtcWdtProtect, kRtcWdtKey);
    loader.writeReg(kRtcWdtConfig0, 0);
    loader.writeReg(kRtcWdtProtect, 0);
    loader.writeReg(kSwdProtect, kSwdKey);
    loader.writeReg(kSwdConfig, loader.readReg(kSwdConfig) | kSwdAutoFeed);
    loader.writeReg(kSwdProtect, 0);
}

std::uint32_t readFlashId(RomLoader& loader) {
    const std::uint32_t oldUsr = loader.readReg(kSpiUsr);
    const std::uint32_t oldUsr2 = loader.readReg(kSpiUsr2);
    // 24 bits to read back, nothing to send after the 8-bit command.
    loader.writeReg(kSpiMisoDlen, 24 - 1);
    loader.writeReg(kSpiUsr, kSpiUsrCommand | kSpiUsrMiso);
    loader.writeReg(kSpiUsr2, (7u << 28) | kJedecCommand);
    loader.writeReg(kSpiW0, 0);
    loader.writeReg(kSpiCmd, kSpiCmdUsr);
    bool done = false;
    for (int i = 0; i < 10 && !done; ++i) done = (loader.readReg(kSpiCmd) & kSpiCmdUsr) == 0;
    if (!done) throw LoaderError("the SPI flash did not finish reading its id");
    const std::uint32_t id = loader.readReg(kSpiW0) & 0xFFFFFF;
    loader.writeReg(kSpiUsr, oldUsr);
    loader.writeReg(kSpiUsr2, oldUsr2);
    return id;
}

std::uint32_t flashSizeFromId(std::uint32_t jedecId) {
    const unsigned code = (jedecId >> 16) & 0xFF;
    if (code >= 0x12 && code <= 0x18) return 1u << (code - 0x14 + 20);
    return 0;
}

}  // namespace flasher
