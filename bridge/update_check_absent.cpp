#include "bridge/update_check.h"

#include "platform/console.h"

namespace bridge {

// Nothing to hold: this build has no updater.
struct UpdateCheck::Parts {};

UpdateCheck::UpdateCheck(const std::filesystem::path&) {}

UpdateCheck::~UpdateCheck() = default;

void UpdateCheck::start() {
    if (parts_) return;
    parts_ = std::make_unique<Parts>();
    platform::printErrorLine(
        "No firmware updater in this build: the firmware image is not checked");
}

void UpdateCheck::join() {}

}  // namespace bridge
