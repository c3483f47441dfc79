// A fresh temporary folder of its own for a test, removed with everything in it.
//
// Its name is random, so tests running side by side (ctest -j, other checkouts on the same
// machine) never share one, and a folder left by a killed run is never taken over.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

class TempFolder {
  public:
    // Makes "<temp>/<prefix>-<random>". Throws std::filesystem::filesystem_error when it cannot.
    explicit TempFolder(std::string_view prefix = "qorvex-test");
    // Inside `base` instead of the system's temporary folder.
    TempFolder(const std::filesystem::path& base, std::string_view prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to `relative` inside the folder, making its folders; returns its path.
    std::filesystem::path put(const std::filesystem::path& relative, std::string_view bytes) const;

  private:
    std::filesystem::path path_;
};

}  // namespace support
