/*
 * Records every fsync and rename the process makes while recording is on, by defining both
 * functions itself and passing each call on to the C library's definition found through
 * dlsym(RTLD_NEXT). Both record through one mutex-guarded list, so calls from any thread land in
 * order.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tests/updater/file_calls_probe.h"

namespace {

std::mutex guard;
bool recording = false;
std::vector<std::string> calls;

void record(std::string call) {
    std::lock_guard lock(guard);
    if (recording) calls.push_back(std::move(call));
}

// readlink does not end the text with a null byte, so its length is used; "?" marks a descriptor
// it cannot name.
std::string pathOf(int fd) {
    char path[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), path, sizeof path);
    return length < 0 ? "?" : std::string(path, static_cast<std::size_t>(length));
}

template <typename Function>
Function* real(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace updater_test {

void startRecordingFileCalls() {
    std::lock_guard lock(guard);
    // The list may be left moved-from by the last stop, so it is cleared before reuse.
    calls.clear();
    recording = true;
}

std::vector<std::string> stopRecordingFileCalls() {
    std::lock_guard lock(guard);
    recording = false;
    return std::move(calls);
}

}  // namespace updater_test

// The program's own definitions come before the C library's, for the static libraries under test
// and for libstdc++ (std::filesystem::rename) alike.
extern "C" int fsync(int fd) {
    // Looked up once, on the first call; later calls reuse the pointer.
    static auto* next = real<int(int)>("fsync");
    record("fsync " + pathOf(fd));
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static auto* next = real<int(const char*, const char*)>("rename");
    record(std::string("rename ") + from + " " + to);
    return next(from, to);
}
