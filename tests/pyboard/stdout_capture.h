// Captures standard output byte for byte while it lives. GoogleTest's own capture reads back in
// text mode on Windows and so turns the board's CR LF into LF.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

class StdoutCapture {
  public:
    StdoutCapture() {
        path_ = std::filesystem::temp_directory_path() /
                ("qorvex-stdout-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        file_ = std::fopen(path_.string().c_str(), "w+b");
        if (!file_) throw std::runtime_error("cannot capture standard output");
        std::fflush(stdout);
        saved_ = ::dup(1);
        ::dup2(::fileno(file_), 1);
    }
    ~StdoutCapture() {
        release();
        std::fclose(file_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far; standard output goes back where it was.
    std::string take() {
        release();
        std::string bytes;
        std::rewind(file_);
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) bytes.append(buffer, n);
        return bytes;
    }

  private:
    void release() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
