// A file written from the start, each piece handed straight to the system as it comes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace updater {

class OutputFile {
  public:
    // Creates the file or empties an existing one; throws std::system_error on failure.
    explicit OutputFile(const std::filesystem::path& path);

    // Throws std::system_error when not all of `bytes` could be written.
    void write(std::string_view bytes);
    // Closes the file; throws std::system_error when the close reports a failure.
    void close();

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace updater
