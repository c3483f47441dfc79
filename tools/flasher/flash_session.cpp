#include "tools/flasher/flash_session.h"

#include <cstdio>
#include <system_error>

#include "tools/flasher/esp32c3.h"
#include "tools/flasher/md5.h"
#include "tools/flasher/rom_loader.h"

namespace flasher {
namespace {

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

double secondsBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void connect(RomLoader& loader, Link& link, Time& time, const SessionPlan& plan,
             const PrintLine& print) {
    print("Connecting...");
    for (int attempt = 0; attempt < plan.connectAttempts; ++attempt) {
        const ResetSequence& reset = plan.resets[attempt % plan.resets.size()];
        if (!reset.steps.empty()) {
            try {
                runReset(reset, link, time);
            } catch (const std::system_error&) {
                // The port went away under the reset (BoardDisconnected too); it comes back below.
            }
            link.reopenIfLost();
        }
        link.discardInput();
        for (int attemptSync = 0; attemptSync < 5; ++attemptSync) {
            if (loader.syncOnce()) return;
            time.pause(Milliseconds(50));
        }
    }
    if (loader.bytesReceived() == 0) {
        throw ConnectFailed(
            "Failed to connect to ESP32-C3: No serial data received. Hold down the BOOT button "
            "while you press and release RESET, then try again.");
    }
    throw ConnectFailed(
        "Failed to connect to ESP32-C3: Invalid head of packet: bytes came, but no valid reply "
        "(a wrong port, a wrong baud rate, or a board not in download mode). Hold down the BOOT "
        "button while you press and release RESET, then try again.");
}

std::uint32_t setUpFlash(RomLoader& loader, const PrintLine& print) {
    print("Enabling default SPI flash mode...");
    loader.spiAttach();
    print("Configuring flash size...");
    const std::uint32_t id = readFlashId(loader);
    std::uint32_t size = flashSizeFromId(id);
    if (size == 0) {
        print(format(
            "Warning: Could not auto-detect Flash size (FlashID=0x%06x), defaulting to 4MB", id));
        size = 4u << 20;
    } else if (size >= (1u << 20)) {
        print(format("Auto-detected Flash size: %uMB", size >> 20));
    } else {
        print(format("Auto-detected Flash size: %uKB", size >> 10));
    }
    loader.spiSetParams(size);
    return size;
}

void eraseAll(RomLoader& loader, Time& time, std::uint32_t flashSize, const PrintLine& print) {
    print("Erasing flash (this may take a while)...");
    const auto start = time.now();
    // The ROM has no erase command: a write begun over the whole flash erases it all.
    loader.flashBegin(flashSize, flashSize / kFlashBlockSize, 0);
    print(format("Chip erase completed successfully in %.1fs", secondsBetween(start, time.now())));
}

void writeFile(RomLoader& loader, Time& time, const FlashFile& file, const PrintLine& print) {
    const std::string& data = file.data;
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    const std::uint32_t blocks = (size + kFlashBlockSize - 1) / kFlashBlockSize;
    const auto start = time.now();
    loader.flashBegin(size, blocks, file.address);
    std::string block;
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        const std::uint32_t at = seq * kFlashBlockSize;
        print(format("Writing at 0x%08x... (%u %%)", file.address + at,
                     static_cast<unsigned>(100ull * (seq + 1) / blocks)));
        block.assign(data, at, kFlashBlockSize);
        block.resize(kFlashBlockSize, '\xFF');
        loader.flashData(block, seq);
    }
    const double seconds = secondsBetween(start, time.now());
    print(format("Wrote %u bytes at 0x%08x in %.1f seconds (%.1f kbit/s)...", size, file.address,
                 seconds, seconds > 0 ? size * 8 / seconds / 1000 : 0.0));

    const std::string expected = md5Hex(data);
    const std::string actual = loader.flashMd5(file.address, size);
    if (actual != expected) {
        print("File  md5: " + expected);
        print("Flash md5: " + actual);
        throw LoaderError("MD5 of file does not match data in flash!");
    }
    print("Hash of data verified.");
}

}  // namespace

void runSession(Link& link, Time& time, const SessionPlan& plan, const PrintLine& print) {
    RomLoader loader(link, time);
    connect(loader, link, time, plan, print);

    const ChipInfo chip = detectEsp32c3(loader);
    print("Chip is ESP32-C3 (revision " + revisionText(chip.revision) + ")");
    checkChipRevision(plan.files, chip.revision);
    const bool usbJtag = plan.usbJtag ? *plan.usbJtag : usesUsbJtag(loader, chip.revision);
    if (usbJtag) {
        print("Disabling watchdogs...");
        disableWatchdogs(loader);
    }
    if (plan.baud != kInitialBaud) {
        print(format("Changing baud rate to %u", plan.baud));
        loader.changeBaudRate(plan.baud);
        print("Changed.");
    }
    const std::uint32_t flashSize = setUpFlash(loader, print);
    checkLayout(plan.files, flashSize);

    if (plan.eraseAll || plan.eraseOnly) eraseAll(loader, time, flashSize, print);
    for (const auto& file : plan.files) {
        if (!plan.eraseAll) {
            const std::uint32_t end = (file.address + file.data.size() + 0xFFF) / 0x1000 * 0x1000;
            print(format("Flash will be erased from 0x%08x to 0x%08x...", file.address, end - 1));
        }
        writeFile(loader, time, file, print);
    }

    print("");
    print("Leaving...");
    if (plan.after == After::hardReset) {
        print("Hard resetting via RTS pin...");
        runReset(hardReset(), link, time);
    } else {
        print("Staying in bootloader.");
    }
}

}  // namespace flasher
