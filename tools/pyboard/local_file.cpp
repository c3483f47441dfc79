/*
 * Wraps C stdio streams for local files, opened in binary mode, and turns each failed open, read,
 * write or close into a std::system_error whose text names the path. Each class owns its FILE
 * through a unique_ptr that closes it with fclose. read_local_file drains an InputFile chunk by
 * chunk until a read comes back empty.
 */
#include "tools/pyboard/local_file.h"

#include <cerrno>
#include <system_error>

namespace pyboard {
namespace {

std::FILE* openFile(const std::filesystem::path& path, bool forWriting) {
#ifdef _WIN32
    return _wfopen(path.c_str(), forWriting ? L"wb" : L"rb");
#else
    return std::fopen(path.c_str(), forWriting ? "wb" : "rb");
#endif
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    // errno is cleared before each library call, so zero here means the call set no code; EIO is
    // used then so the error code is never zero.
    const int error = errno != 0 ? errno : EIO;
    throw std::system_error(error, std::generic_category(),
                            std::string(what) + " " + path.string());
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path) : path_(path), file_(nullptr, std::fclose) {
    errno = 0;
    file_.reset(openFile(path, false));
    if (!file_) fail("cannot open", path_);
}

std::string InputFile::read(std::size_t size) {
    std::string data(size, '\0');
    errno = 0;
    const std::size_t got = std::fread(data.data(), 1, size, file_.get());
    // A short count is an error only when ferror reports one; otherwise the short count means the
    // end of the file was reached.
    if (got < size && std::ferror(file_.get())) fail("cannot read", path_);
    data.resize(got);
    return data;
}

OutputFile::OutputFile(const std::filesystem::path& path)
    : path_(path), file_(nullptr, std::fclose) {
    errno = 0;
    file_.reset(openFile(path, true));
    if (!file_) fail("cannot create", path_);
}

void OutputFile::write(std::string_view data) {
    errno = 0;
    if (std::fwrite(data.data(), 1, data.size(), file_.get()) != data.size()) {
        fail("cannot write", path_);
    }
}

void OutputFile::close() {
    if (!file_) return;
    errno = 0;
    // release() gives up ownership before fclose runs, so the destructor never closes the stream a
    // second time, even when this fclose fails.
    if (std::fclose(file_.release()) != 0) fail("cannot write", path_);
}

std::string read_local_file(const std::filesystem::path& path) {
    InputFile file(path);
    std::string whole;
    // Reads in 64 KiB chunks and stops at the first empty one, which read returns only at the end
    // of the file.
    for (std::string part; !(part = file.read(64 * 1024)).empty();) whole += part;
    return whole;
}

}  // namespace pyboard
