/*
 * Writes bytes to a file opened for binary writing, which empties any existing content, with stdio
 * buffering off so each write goes straight to the system. Failures throw std::system_error
 * carrying errno and the path. close() takes the handle out of the unique_ptr first, so later
 * writes throw EBADF and a second close() returns at once.
 */
#include "updater/output_file.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace updater {
namespace {

std::system_error fileError(const char* what, const std::filesystem::path& path) {
    // errno is read here, so this must be called right after the failing call.
    return std::system_error(errno, std::generic_category(),
                             std::string(what) + " " + path.string());
}

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path) {
#ifdef _WIN32
    // On Windows the path's native string is wide, so the wide-character open is used.
    file_.reset(_wfopen(path.c_str(), L"wb"));
#else
    file_.reset(std::fopen(path.c_str(), "wb"));
#endif
    if (!file_) throw fileError("cannot open", path_);
    // Unbuffered: what has arrived is on disk even when the transfer breaks off later.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
}

void OutputFile::write(std::string_view bytes) {
    if (!file_) throw std::system_error(EBADF, std::generic_category(), "write after close");
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        throw fileError("cannot write", path_);
    }
}

void OutputFile::close() {
    if (!file_) return;
    std::FILE* file = file_.release();
    // The handle was already released, so a failing fclose is not followed by a second fclose from
    // the deleter.
    if (std::fclose(file) != 0) throw fileError("cannot close", path_);
}

}  // namespace updater
