// Measures the updater on a large image from the local HTTPS server: how far the peak resident
// memory rises above the idle process while it downloads and verifies, and how fast
// calculate_checksum digests compared with sha256sum on the same file (Linux only).
// The Windows build runs under Wine, started by bench/updater/run --windows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/updater/local_https_server.h"
#include "updater/digest.h"
#include "updater/update_thread.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The process's folder in /proc. Under Wine, /proc/self would name wineserver, which opens files
// for its clients; the run script passes the Unix process id instead (Wine keeps it through exec).
std::string procFolder() {
#ifdef _WIN32
    const char* pid = std::getenv("QORVEX_BENCH_UNIX_PID");
    if (!pid) throw std::runtime_error("QORVEX_BENCH_UNIX_PID is not set: use bench/updater/run");
    return std::string("Z:/proc/") + pid;
#else
    return "/proc/self";
#endif
}

// A field of the process's status, in KiB.
long statusKiB(const std::string& field) {
    static const std::string path = procFolder() + "/status";
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " in " + path);
}

// Makes the peak resident size start again from the present one.
void resetPeak() {
    std::ofstream clear(procFolder() + "/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) throw std::runtime_error("cannot reset the peak resident size");
}

struct Peaks {
    long idleRss = 0, idleAnon = 0;  // before the check
    long peakRss = 0, peakAnon = 0;  // during it
    double seconds = 0;
};

// Runs one update check on its own thread, as the program does, and records the resident
// memory before and at its peak: the kernel's peak of the whole set, and the peak of the
// anonymous (heap and stack) part sampled every millisecond. The sampler runs before the idle
// figures are taken, so that its own thread is not counted (under Wine a thread costs ~1 MiB).
Peaks measureCheck(updater::Updater& updater, const fs::path& image) {
    std::atomic<bool> sampling = false;
    std::atomic<bool> done = false;
    std::atomic<long> peakAnon = 0;
    std::thread sampler([&] {
        while (!done) {
            if (sampling) peakAnon = std::max(peakAnon.load(), statusKiB("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Peaks peaks;
    peaks.idleRss = statusKiB("VmRSS");
    peaks.idleAnon = statusKiB("RssAnon");
    peakAnon = peaks.idleAnon;
    resetPeak();
    sampling = true;
    auto start = Clock::now();
    {
        updater::UpdateThread thread(updater, image);
        thread.start();
    }
    peaks.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    peaks.peakRss = statusKiB("VmHWM");
    peaks.peakAnon = peakAnon;
    return peaks;
}

void print(const char* what, const Peaks& p, long mib) {
    std::printf("%s: %.2f s (%.0f MiB/s download and verify)\n", what, p.seconds, mib / p.seconds);
    std::printf("  resident: idle %ld KiB, peak %ld KiB, growth %ld KiB\n", p.idleRss, p.peakRss,
                p.peakRss - p.idleRss);
    std::printf("  anonymous: idle %ld KiB, peak %ld KiB, growth %ld KiB\n", p.idleAnon, p.peakAnon,
                p.peakAnon - p.idleAnon);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The best of three runs of `work`, in seconds.
template <typename Work>
double bestOfThree(Work work) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        work();
        best = std::min(best, seconds(Clock::now() - start));
    }
    return best;
}

// `mib` MiB of random bytes.
void writeRandomFile(const fs::path& path, long mib) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(20251215);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    for (long i = 0; i < mib; ++i) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::stol(argv[1]) : 256;
    updater_test::TempDir temp;
    updater_test::LocalHttpsServer server(temp.path());
    const fs::path served = temp.path() / "served.bin";
    writeRandomFile(served, mib);
#ifdef _WIN32
    // No other digest tool runs under Wine; the tests check this one against known digests.
    const std::string digest = updater::sha256File(served);
#else
    const std::string digest =
        updater_test::runQuietly({"sha256sum", served.string()}).substr(0, 64);
#endif
    server.route("/image.bin", {{"file", updater_test::peerPath(served)}});
    server.route("/info", {{"body", nlohmann::json{{"esp32c3Version", "bench"},
                                                   {"esp32c3SHA256", digest},
                                                   {"esp32c3File", server.url("/image.bin")}}
                                        .dump()}});

    updater::UpdaterSettings settings;
    settings.endpoint = server.url("/info");
    settings.caBundle = server.caFile().string();
    updater::Updater updater(settings);
    const fs::path image = temp.path() / "install/device/ESP32C3/firmware/esp32c3.bin";

    // Memory: the idle process against its peak while a check downloads and verifies; first
    // before anything was sent (libcurl and OpenSSL not yet used), then once more after that.
    const Peaks first = measureCheck(updater, image);
    if (updater.calculate_checksum(image) != digest) {
        std::cerr << "the image was not updated\n";
        return 1;
    }
    fs::remove(image);
    const Peaks again = measureCheck(updater, image);

    // Digest speed on the same file, its pages cached by the runs before.
    const double ours = bestOfThree([&] { updater.calculate_checksum(served); });

    std::printf("image: %ld MiB\n", mib);
    print("first check", first, mib);
    print("second check", again, mib);
    std::printf("calculate_checksum: %.3f s, %.0f MiB/s\n", ours, mib / ours);
#ifndef _WIN32
    const double theirs = bestOfThree([&] {
        updater_test::runQuietly({"sha256sum", served.string()});
    });
    std::printf("sha256sum:          %.3f s, %.0f MiB/s\n", theirs, mib / theirs);
    std::printf("ratio calculate_checksum / sha256sum: %.2f\n", theirs / ours);
#endif
    return 0;
}
