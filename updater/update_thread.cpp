/*
 * Runs one Updater check on its own thread, started at most once. The destructor joins it, so the
 * thread never outlives the object it captures.
 */
#include "updater/update_thread.h"

#include <string>
#include <system_error>
#include <utility>

#include "platform/console.h"

namespace updater {

UpdateThread::UpdateThread(Updater& updater, std::filesystem::path imagePath)
    : updater_(updater), imagePath_(std::move(imagePath)) {}

UpdateThread::~UpdateThread() {
    join();
}

void UpdateThread::start() {
    if (started_) return;
    // This is set before creation is tried, so a later call returns here even after creation
    // failed.
    started_ = true;
    try {
        thread_ = std::thread([this] { updater_.check_for_updates(imagePath_); });
    } catch (const std::system_error& error) {
        // The program works on without the check; the next start tries again.
        platform::printErrorLine(std::string("firmware update check not started: ") + error.what());
    }
}

void UpdateThread::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace updater
