// Helpers of the toolkit-free shell tests on both systems: a scratch install folder made the
// working directory, and standard output captured into a file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/stdout_capture.h"
#include "tests/support/temp_folder.h"

namespace shell::testing {

// A fresh folder made the working directory while it lives, as start-up does.
class ScratchFolder {
  public:
    ScratchFolder() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder_.path());
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

    // Writes `content` to `relative`, making its folders.
    static void put(const std::filesystem::path& relative, const std::string& content) {
        if (relative.has_parent_path()) std::filesystem::create_directories(relative.parent_path());
        std::ofstream(relative, std::ios::binary) << content;
    }

  private:
    std::filesystem::path previous_;
    support::TempFolder folder_{"qorvex-shell"};
};

// Standard output as lines ended by a line feed alone, whichever system wrote them.
class CapturedStdout {
  public:
    std::string text() { return capture_.textWithLineFeeds(); }

  private:
    support::StdoutCapture capture_;
};

}  // namespace shell::testing
