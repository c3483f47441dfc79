#include "tools/flasher/cli.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/port_list.h"
#include "tools/flasher/esp32c3.h"
#include "tools/flasher/options.h"
#include "tools/flasher/rom_loader.h"
#include "tools/flasher/serial_link.h"
#include "tools/flasher/usb_port.h"

#ifndef QORVEX_VERSION
#define QORVEX_VERSION "0"
#endif

namespace flasher {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("argument FILE: can't open '" + path + "'");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw UsageError("argument FILE: can't read '" + path + "'");
    return data;
}

// Reads and checks every file before anything is opened.
std::vector<FlashFile> loadFiles(const CommandLine& cl) {
    std::vector<FlashFile> files;
    for (const auto& [address, path] : cl.files) {
        FlashFile file{address, path, readFile(path)};
        while (file.data.size() % 4 != 0) file.data += '\xFF';
        checkImage(file);
        files.push_back(std::move(file));
    }
    checkLayout(files, 0);
    return files;
}

// Where the RAM program's code starts (its link script's instruction-bus RAM).
constexpr std::uint32_t kStubCodeAddress = 0x40380000;

// QORVEX_STUB_TEST_IMAGE names a file uploaded in place of the RAM program, as one segment at
// its code address and run from there: tests make the program fail with it.
const StubImage* testStubImage() {
    const auto path = platform::environmentVariable("QORVEX_STUB_TEST_IMAGE");
    if (!path) return nullptr;
    static const std::string bytes = readFile(*path);
    static const StubSegment segment{kStubCodeAddress, bytes};
    static const StubImage image{kStubCodeAddress, std::span<const StubSegment>(&segment, 1)};
    return &image;
}

}  // namespace

std::string versionText() {
    return std::string("esptool (Qorvex) v") + QORVEX_VERSION;
}

Environment systemEnvironment() {
    Environment env;
    env.out = [](const std::string& line) { platform::printLine(line); };
    env.err = [](const std::string& line) { platform::printErrorLine(line); };
    env.time = &systemTime();
    env.open = [](const std::string& port) -> std::unique_ptr<Link> {
        return std::make_unique<SerialLink>(port, systemTime());
    };
    env.usbJtag = [](const std::string& port) -> std::optional<bool> {
        try {
            return usbJtagByHost(port, platform::listSerialPorts());
        } catch (const std::exception&) {
            // No port list: the ROM is asked once connected.
            return std::nullopt;
        }
    };
#ifdef _WIN32
    env.posix = false;
#endif
    const StubImage* test = testStubImage();
    env.stub = test ? test : &stubImage();
    return env;
}

int runCommandLine(const std::vector<std::string>& args, const Environment& env) {
    CommandLine cl;
    SessionPlan plan;
    try {
        cl = parseCommandLine(args);
        if (cl.action == CommandLine::Action::help) {
            env.out(helpText());
            return 0;
        }
        if (cl.action == CommandLine::Action::version) {
            env.out(versionText());
            return 0;
        }
        plan.files = loadFiles(cl);
    } catch (const UsageError& e) {
        env.err(usageLine());
        env.err(std::string("esptool: error: ") + e.what());
        return 2;
    } catch (const ImageRefused& e) {
        env.err(std::string("esptool: error: ") + e.what());
        return 2;
    }

    env.out(versionText());
    env.out("Serial port " + cl.port);
    try {
        plan.usbJtag = env.usbJtag(cl.port);
        plan.baud = cl.baud;
        plan.resets = connectSequences(cl.before, plan.usbJtag.value_or(false), env.posix);
        plan.connectAttempts = cl.connectAttempts;
        plan.after = cl.after;
        plan.eraseAll = cl.eraseAll;
        plan.compress = cl.compress;
        plan.stub = cl.stub ? env.stub : nullptr;
        plan.eraseOnly = cl.action == CommandLine::Action::eraseFlash;
        std::unique_ptr<Link> link = env.open(cl.port);
        runSession(*link, *env.time, plan, env.out);
        return 0;
    } catch (const BoardDisconnected& e) {
        env.out("A fatal error occurred: The board was disconnected (" + e.code().message() +
                "). Check the cable and the port, then try again.");
    } catch (const std::system_error& e) {
        env.out(std::string("A serial exception error occurred: ") + e.what());
    } catch (const std::exception& e) {
        env.out(std::string("A fatal error occurred: ") + e.what());
    }
    return 1;
}

}  // namespace flasher
