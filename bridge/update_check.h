// The once-per-start firmware update check as start-up drives it.
#pragma once

#include <filesystem>
#include <memory>

namespace bridge {

class UpdateCheck {
  public:
    // Prepares the check of the image at `imagePath`; nothing runs before start().
    explicit UpdateCheck(const std::filesystem::path& imagePath);
    UpdateCheck(const UpdateCheck&) = delete;
    UpdateCheck& operator=(const UpdateCheck&) = delete;
    // Waits for a running check to finish.
    ~UpdateCheck();

    // Starts the check on its own thread; a second call does nothing.
    void start();
    // Waits for the check to finish; does nothing when it is not running.
    void join();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace bridge
