// Putting a finished file in place of another in one atomic step.
#pragma once

#include <filesystem>

namespace updater {

// Renames `from` onto `to`, replacing an existing `to` atomically: a reader opens either the
// old or the new file whole. Throws std::filesystem::filesystem_error on failure.
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace updater
