// Local files the board tool reads and writes, each closed on every path, errors naming the file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pyboard {

// A local file opened for reading bytes. Throws std::system_error naming the file.
class InputFile {
  public:
    explicit InputFile(const std::filesystem::path& path);
    // Up to `size` bytes; empty at the end of the file.
    std::string read(std::size_t size);

  private:
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// A local file created (or truncated) for writing bytes. Throws std::system_error naming it.
class OutputFile {
  public:
    explicit OutputFile(const std::filesystem::path& path);
    void write(std::string_view data);
    // Closes now and reports a failed flush; the destructor closes silently otherwise.
    void close();

  private:
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// The whole local file as bytes.
std::string read_local_file(const std::filesystem::path& path);

}  // namespace pyboard
