// Runs a copy of the built qorvex program from a chosen folder and reads its console.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "tests/support/temp_folder.h"

namespace bridge::testing {

// A fresh empty folder under the system's temporary folder, removed at the end.
using TempFolder = support::TempFolder;

// The ids of this user's processes that work in `folder` or a folder inside it.
std::vector<long> processesIn(const std::filesystem::path& folder);

// Whether nothing listens on 127.0.0.1:port right now.
bool portIsFree(unsigned short port);

class RunningProgram {
  public:
    // Copies build/dist/qorvex to `programFolder` and starts it in `workingFolder` with the
    // environment changes in `env` ("NAME=value" sets, "-NAME" removes); output and error merged.
    RunningProgram(const std::filesystem::path& programFolder,
                   const std::filesystem::path& workingFolder, const std::vector<std::string>& env);
    ~RunningProgram();

    long pid() const { return child_.pid(); }
    // The exit status once the program has ended (128 + signal when killed by one).
    std::optional<int> exitStatus() { return child_.tryWait(); }

    // The next console line, or nothing when none comes within `wait`.
    std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(5));

  private:
    platform::ChildProcess child_;
    std::string pending_;
};

}  // namespace bridge::testing
