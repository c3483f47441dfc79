/*
 * Implements InputFile and OutputFile on Windows. Each object owns a file HANDLE kept in handle_
 * as an integer, set to INVALID_HANDLE_VALUE once the object is moved from or closed. Paths reach
 * CreateFileW as UTF-16, and failures throw through fail with the system's error code. Reads and
 * writes are cut into pieces a DWORD count can hold.
 */
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/file_io.h"

namespace platform {
namespace {

// This is CreateFileW's failure value, and a failed open throws, so it never equals a handle an
// object holds open.
const std::intptr_t kClosed = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

// GetLastError is taken as a default argument at the call, before building the message can change
// it.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path,
                       DWORD error = GetLastError()) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            std::string(what) + " " + pathText(path));
}

HANDLE handleOf(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Handles are made uninheritable (no SECURITY_ATTRIBUTES), so no child holds the file open.
// Others may read, rename or delete the file meanwhile, as on POSIX systems.
std::intptr_t openFile(const std::filesystem::path& path, DWORD access, DWORD disposition,
                       const char* what) {
    HANDLE file =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail(what, path);
    return reinterpret_cast<std::intptr_t>(file);
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path)
    : path_(path), handle_(openFile(path, GENERIC_READ, OPEN_EXISTING, "cannot open")) {}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kClosed)) {}

InputFile::~InputFile() {
    if (handle_ != kClosed) CloseHandle(handleOf(handle_));
}

std::string InputFile::read(std::size_t size) {
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        // ReadFile takes a DWORD count, so each call asks for at most 1 GiB (1 << 30); a 3 GiB
        // request takes three rounds.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1 << 30));
        DWORD n = 0;
        if (!ReadFile(handleOf(handle_), data.data() + got, want, &n, nullptr)) {
            fail("cannot read", path_);
        }
        // A successful ReadFile that returns zero bytes marks the end of the file.
        if (n == 0) break;
        got += n;
    }
    data.resize(got);
    return data;
}

OutputFile::OutputFile(const std::filesystem::path& path)
    : path_(path), handle_(openFile(path, GENERIC_WRITE, CREATE_ALWAYS, "cannot create")) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kClosed)) {}

OutputFile::~OutputFile() {
    if (handle_ != kClosed) CloseHandle(handleOf(handle_));
}

void OutputFile::write(std::string_view bytes) {
    if (handle_ == kClosed) fail("cannot write", path_, ERROR_INVALID_HANDLE);
    while (!bytes.empty()) {
        // The same 1 GiB cap applies as for reads; the remainder is written on the next round.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
        DWORD n = 0;
        if (!WriteFile(handleOf(handle_), bytes.data(), want, &n, nullptr)) {
            fail("cannot write", path_);
        }
        // WriteFile reports in n how much it took; the loop resumes after those bytes.
        bytes.remove_prefix(n);
    }
}

void OutputFile::sync() {
    if (handle_ == kClosed) fail("cannot sync", path_, ERROR_INVALID_HANDLE);
    if (!FlushFileBuffers(handleOf(handle_))) fail("cannot sync", path_);
}

void OutputFile::close() {
    if (handle_ == kClosed) return;
    // The handle is marked closed before CloseHandle runs, so a failed close throws once and later
    // calls return quietly.
    if (!CloseHandle(handleOf(std::exchange(handle_, kClosed)))) fail("cannot close", path_);
}

}  // namespace platform
