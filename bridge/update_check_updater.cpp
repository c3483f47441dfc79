/*
 * Runs the firmware update check through an updater thread: Parts holds the Updater and the
 * UpdateThread built on it, and start and join pass straight to that thread.
 */
#include "bridge/update_check.h"

#include "updater/update_thread.h"
#include "updater/updater.h"

namespace bridge {

struct UpdateCheck::Parts {
    // updater is declared before thread, so it is built before thread is made from it and
    // destroyed after thread.
    explicit Parts(const std::filesystem::path& imagePath) : thread(updater, imagePath) {}
    updater::Updater updater;
    updater::UpdateThread thread;
};

UpdateCheck::UpdateCheck(const std::filesystem::path& imagePath)
    : parts_(std::make_unique<Parts>(imagePath)) {}

UpdateCheck::~UpdateCheck() = default;

void UpdateCheck::start() {
    parts_->thread.start();
}

void UpdateCheck::join() {
    parts_->thread.join();
}

}  // namespace bridge
