/*
 * Implements InputFile and OutputFile on POSIX systems. Each object owns one descriptor, kept in
 * handle_ as an integer and set to kClosed (-1) once the object is moved from or closed. openFile
 * opens with O_CLOEXEC and retries opens interrupted by a signal. read and write loop until the
 * request is met or the file ends, and any other failure throws through fail with the errno of the
 * failing call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file_io.h"

namespace platform {
namespace {

constexpr std::intptr_t kClosed = -1;

// errno is read as a default argument at the call, before building the message can change it;
// callers with no failing call pass EBADF instead.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error = errno) {
    throw std::system_error(error, std::generic_category(),
                            std::string(what) + " " + pathText(path));
}

int descriptor(std::intptr_t handle) {
    return static_cast<int>(handle);
}

std::intptr_t openFile(const std::filesystem::path& path, int flags, const char* what) {
    int fd;
    do {
        // Mode 0666 matters only when O_CREAT creates the file, and the process umask then trims
        // it.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(what, path);
    return fd;
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path)
    : path_(path), handle_(openFile(path, O_RDONLY, "cannot open")) {}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kClosed)) {}

InputFile::~InputFile() {
    if (handle_ != kClosed) ::close(descriptor(handle_));
}

std::string InputFile::read(std::size_t size) {
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(descriptor(handle_), data.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", path_);
        // Zero means end of file. With 100 bytes left and 65536 asked, read returns those 100, and
        // the next call returns empty.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

OutputFile::OutputFile(const std::filesystem::path& path)
    : path_(path), handle_(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, "cannot create")) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kClosed)) {}

OutputFile::~OutputFile() {
    if (handle_ != kClosed) ::close(descriptor(handle_));
}

void OutputFile::write(std::string_view bytes) {
    if (handle_ == kClosed) fail("cannot write", path_, EBADF);
    while (!bytes.empty()) {
        ssize_t n = ::write(descriptor(handle_), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", path_);
        // write may take fewer bytes than offered; the rest goes round the loop again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void OutputFile::sync() {
    if (handle_ == kClosed) fail("cannot sync", path_, EBADF);
    // fsync waits for the kernel's cached pages of this file to reach the device, which write
    // alone does not do.
    if (::fsync(descriptor(handle_)) != 0) fail("cannot sync", path_);
}

void OutputFile::close() {
    if (handle_ == kClosed) return;
    // The descriptor is gone whatever close reports; EINTR must not lead to a second close.
    if (::close(descriptor(std::exchange(handle_, kClosed))) != 0 && errno != EINTR) {
        fail("cannot close", path_);
    }
}

}  // namespace platform
