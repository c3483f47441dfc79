// Helpers of the toolkit-free shell tests on both systems: a scratch install folder made the
// working directory, and standard output captured into a file.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace shell::testing {

// A fresh folder made the working directory while it lives, as start-up does.
class ScratchFolder {
  public:
    ScratchFolder() {
        static std::atomic<int> count{0};
        path_ = std::filesystem::temp_directory_path() /
                ("qorvex-shell-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `relative`, making its folders.
    static void put(const std::filesystem::path& relative, const std::string& content) {
        if (relative.has_parent_path()) std::filesystem::create_directories(relative.parent_path());
        std::ofstream(relative, std::ios::binary) << content;
    }

  private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// Standard output redirected into a file while it lives.
class CapturedStdout {
  public:
    CapturedStdout() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = ::dup(::fileno(stdout));
        ::dup2(::fileno(file_), ::fileno(stdout));
    }
    ~CapturedStdout() {
        std::fflush(stdout);
        ::dup2(saved_, ::fileno(stdout));
        ::close(saved_);
        std::fclose(file_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Everything written so far, every line ended by a line feed alone.
    std::string text() {
        std::fflush(stdout);
        std::string result;
        std::fseek(file_, 0, SEEK_SET);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            result.append(buffer, n);
        for (std::size_t at; (at = result.find("\r\n")) != std::string::npos;) result.erase(at, 1);
        return result;
    }

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace shell::testing
