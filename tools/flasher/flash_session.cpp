#include "tools/flasher/flash_session.h"

#include <system_error>

#include "tools/flasher/esp32c3.h"
#include "tools/flasher/flash_write.h"
#include "tools/flasher/rom_loader.h"
#include "tools/flasher/stub_loader.h"
#include "tools/flasher/stub_upload.h"
#include "tools/flasher/stub_write.h"
#include "tools/flasher/write_lines.h"

namespace flasher {
namespace {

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
        print(formatLine(
            "Warning: Could not auto-detect Flash size (FlashID=0x%06x), defaulting to 4MB", id));
        size = 4u << 20;
    } else if (size >= (1u << 20)) {
        print(formatLine("Auto-detected Flash size: %uMB", size >> 20));
    } else {
        print(formatLine("Auto-detected Flash size: %uKB", size >> 10));
    }
    loader.spiSetParams(size);
    return size;
}

// The ROM has no erase command: a write begun with no data erases its region. Each file's own
// begin erases the file's sectors, so only the rest is erased here.
void eraseRest(RomLoader& loader, Time& time, const SessionPlan& plan, std::uint32_t flashSize,
               const PrintLine& print) {
    print("Erasing flash (this may take a while)...");
    const auto start = time.now();
    for (const FlashRegion& region : uncoveredRegions(plan.files, flashSize)) {
        loader.flashBegin(region.size, (region.size + kFlashBlockSize - 1) / kFlashBlockSize,
                          kFlashBlockSize, region.address);
    }
    print(formatLine("Chip erase completed successfully in %.1fs",
                     secondsBetween(start, time.now())));
}

void changeBaudRate(RomLoader& loader, const SessionPlan& plan, const PrintLine& print) {
    if (plan.baud == kInitialBaud) return;
    print(formatLine("Changing baud rate to %u", plan.baud));
    loader.changeBaudRate(plan.baud);
    print("Changed.");
}

template <class Writer>
void writeFiles(Writer& writer, const SessionPlan& plan, const PrintLine& print) {
    for (const auto& file : plan.files) {
        if (!plan.eraseAll) {
            const auto last = static_cast<std::uint32_t>(sectorsEnd(file) - 1);
            print(formatLine("Flash will be erased from 0x%08x to 0x%08x...", file.address, last));
        }
        writer.write(file);
    }
}

// Erase, write and verify through the ROM loader.
void flashWithRom(RomLoader& loader, Time& time, const SessionPlan& plan, const PrintLine& print) {
    const std::uint32_t flashSize = setUpFlash(loader, print);
    checkLayout(plan.files, flashSize);

    if (plan.eraseAll || plan.eraseOnly) eraseRest(loader, time, plan, flashSize, print);
    FlashWriter writer(loader, time, print, plan.compress);
    writeFiles(writer, plan, print);
}

// The same through the running RAM program: the whole-chip erase is its own command, and
// --erase-all's rest is erased in the background while the files' blocks travel.
void flashWithStub(StubLoader& stub, RomLoader& loader, Time& time, const SessionPlan& plan,
                   const PrintLine& print) {
    const std::uint32_t flashSize = setUpFlash(loader, print);
    checkLayout(plan.files, flashSize);

    if (plan.eraseOnly) {
        print("Erasing flash (this may take a while)...");
        const auto start = time.now();
        stub.eraseFlash(flashSize);
        print(formatLine("Chip erase completed successfully in %.1fs",
                         secondsBetween(start, time.now())));
    }
    StubWriter writer(stub, time, print, plan.compress);
    if (plan.eraseAll) writer.eraseInBackground(uncoveredRegions(plan.files, flashSize));
    writeFiles(writer, plan, print);
}

// Runs the plan's RAM program and does the flash work through it. False when it fell back: the
// ROM loader then listens again at the plan's rate, in its own replies, nothing of the work
// taken for done.
bool flashThroughStub(RomLoader& loader, Link& link, Time& time, const SessionPlan& plan,
                      const PrintLine& print) {
    bool started = false;
    bool running = false;
    try {
        print("Uploading stub...");
        loadStub(loader, *plan.stub);
        print("Running stub...");
        started = true;
        startStub(loader, *plan.stub);
        print("Stub running...");
        running = true;
        StubLoader stub(loader);
        flashWithStub(stub, loader, time, plan, print);
        return true;
    } catch (const LoaderError& e) {
        std::string why = e.what();
        if (!why.empty() && (why.back() == '!' || why.back() == '.')) why.pop_back();
        print(std::string(running ? "Stub failed: " : "Stub did not start: ") + why +
              ". Continuing with the ROM loader.");
    }
    loader.expect(Replies::rom);
    if (started) {
        // The chip runs whatever is left of the program, or was reset by a watchdog and shows
        // its boot lines: only the reset into download mode brings the ROM loader back.
        if (plan.baud != kInitialBaud) link.setBaudRate(kInitialBaud);
        connect(loader, link, time, plan, print);
        changeBaudRate(loader, plan, print);
    }
    return false;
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
    // The ROM's own baud change first: the program then loads at the new rate and keeps it.
    changeBaudRate(loader, plan, print);
    // The program's USB path is untried: the built-in USB stays with the ROM.
    const bool done = plan.stub && !usbJtag && flashThroughStub(loader, link, time, plan, print);
    if (!done) flashWithRom(loader, time, plan, print);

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
