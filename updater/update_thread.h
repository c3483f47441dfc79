// UpdateThread: the thread that runs one update check, joined before it is destroyed.
#pragma once

#include <filesystem>
#include <thread>

#include "updater/updater.h"

namespace updater {

class UpdateThread {
  public:
    // Prepares the thread; nothing runs before start().
    UpdateThread(Updater& updater, std::filesystem::path imagePath);
    UpdateThread(const UpdateThread&) = delete;
    UpdateThread& operator=(const UpdateThread&) = delete;
    // Waits for a running check to finish.
    ~UpdateThread();

    // Starts the check; a second call does nothing. A thread that cannot be made is reported on
    // standard error and the program goes on without the check.
    void start();
    // Waits for the check to finish; does nothing when it was never started or already joined.
    void join();

  private:
    Updater& updater_;
    std::filesystem::path imagePath_;
    std::thread thread_;
    bool started_ = false;
};

}  // namespace updater
