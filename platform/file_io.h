// Local files read and written as bytes, the one way the program touches file contents.
//
// Paths may hold any character the system allows (on Windows they reach the system as UTF-16).
// No handle opened here is inherited by a child process, and each is closed on every path.
// Every failure throws std::system_error whose text starts with what failed and the path
// ("cannot open tempcode/main.py"), followed by the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A file opened for reading.
class InputFile {
  public:
    explicit InputFile(const std::filesystem::path& path);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile();

    // Up to `size` bytes, fewer only at the end of the file; empty at its end.
    std::string read(std::size_t size);

  private:
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// A file created, or emptied when it exists, for writing.
class OutputFile {
  public:
    explicit OutputFile(const std::filesystem::path& path);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    // Closes a file not yet closed, silently.
    ~OutputFile();

    // Hands all of `bytes` to the system before returning: nothing waits in a buffer of ours,
    // so what was written stays in the file even when the program stops later.
    void write(std::string_view bytes);
    // Returns once what was written is on the disk itself (fsync; FlushFileBuffers on Windows).
    void sync();
    // Closes now, reporting a failure; later calls do nothing.
    void close();

  private:
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// The whole file.
std::string readFile(const std::filesystem::path& path);

// Creates or empties the file, writes `bytes` and closes it.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// The path as UTF-8 text, for messages.
std::string pathText(const std::filesystem::path& path);

}  // namespace platform
