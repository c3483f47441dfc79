#include "updater/update_thread.h"

#include <utility>

namespace updater {

UpdateThread::UpdateThread(Updater& updater, std::filesystem::path imagePath)
    : updater_(updater), imagePath_(std::move(imagePath)) {}

UpdateThread::~UpdateThread() {
    join();
}

void UpdateThread::start() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { updater_.check_for_updates(imagePath_); });
}

void UpdateThread::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace updater
