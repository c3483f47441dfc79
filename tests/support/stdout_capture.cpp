/*
 * Points the descriptor of a C stream at a file in a scratch folder and reads the file back in
 * binary, so no bytes are changed. The constructor keeps a duplicate of the stream's descriptor,
 * and release() puts it back. text() flushes and rereads the file from its start. take() and the
 * destructor both call release(), which acts only once.
 */
#include "tests/support/stdout_capture.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <stdexcept>

namespace support {

StdoutCapture::StdoutCapture(std::FILE* stream) : stream_(stream) {
#ifdef _WIN32
    file_ = _wfopen((folder_.path() / "stdout").c_str(), L"w+b");
#else
    file_ = std::fopen((folder_.path() / "stdout").c_str(), "w+b");
#endif
    if (!file_) throw std::runtime_error("cannot capture standard output");
    // Flushing first keeps output buffered before the capture from landing in the file.
    std::fflush(stream_);
    saved_ = ::dup(::fileno(stream_));
    ::dup2(::fileno(file_), ::fileno(stream_));
}

StdoutCapture::~StdoutCapture() {
    release();
    std::fclose(file_);
}

std::string StdoutCapture::text() {
    std::fflush(stream_);
    std::string bytes;
    std::rewind(file_);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) bytes.append(buffer, n);
    // Further output goes after what was read, as before.
    std::fseek(file_, 0, SEEK_END);
    return bytes;
}

std::string StdoutCapture::textWithLineFeeds() {
    std::string result = text();
    // Only the CR of each pair is erased, so "a\r\nb" becomes "a\nb"; a lone CR stays.
    for (std::size_t at; (at = result.find("\r\n")) != std::string::npos;) result.erase(at, 1);
    return result;
}

std::string StdoutCapture::take() {
    release();
    return text();
}

void StdoutCapture::release() {
    // saved_ is -1 after the first release, so later calls do nothing.
    if (saved_ < 0) return;
    std::fflush(stream_);
    ::dup2(saved_, ::fileno(stream_));
    ::close(saved_);
    saved_ = -1;
}

}  // namespace support
