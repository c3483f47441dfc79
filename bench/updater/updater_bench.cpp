// Measures the updater on a large image from the local HTTPS server: how far the peak resident
// memory rises above the idle process while it downloads and verifies, and how fast
// calculate_checksum digests compared with sha256sum on the same file.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/updater/local_https_server.h"
#include "updater/update_thread.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status, in KiB.
long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Makes the peak resident size start again from the present one.
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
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
// anonymous (heap and stack) part sampled every millisecond.
Peaks measureCheck(updater::Updater& updater, const fs::path& image) {
    Peaks peaks;
    peaks.idleRss = statusKiB("VmRSS");
    peaks.idleAnon = statusKiB("RssAnon");
    resetPeak();
    std::atomic<bool> done = false;
    std::atomic<long> peakAnon = peaks.idleAnon;
    std::thread sampler([&] {
        while (!done) {
            peakAnon = std::max(peakAnon.load(), statusKiB("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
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

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::stol(argv[1]) : 256;
    updater_test::TempDir temp;
    updater_test::LocalHttpsServer server(temp.path());
    const fs::path served = temp.path() / "served.bin";
    updater_test::runQuietly(
        {"sh", "-c",
         "head -c " + std::to_string(mib << 20) + " /dev/urandom > '" + served.string() + "'"});
    const std::string digest =
        updater_test::runQuietly({"sha256sum", served.string()}).substr(0, 64);
    server.route("/image.bin", {{"file", served.string()}});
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
    const double theirs = bestOfThree([&] {
        updater_test::runQuietly({"sha256sum", served.string()});
    });

    std::printf("image: %ld MiB\n", mib);
    print("first check", first, mib);
    print("second check", again, mib);
    std::printf("calculate_checksum: %.3f s, %.0f MiB/s\n", ours, mib / ours);
    std::printf("sha256sum:          %.3f s, %.0f MiB/s\n", theirs, mib / theirs);
    std::printf("ratio calculate_checksum / sha256sum: %.2f\n", theirs / ours);
    return 0;
}
