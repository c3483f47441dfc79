// Putting a finished file in place of another in one atomic step.
#pragma once

#include <filesystem>

namespace platform {

// Renames `from` onto `to`, replacing an existing `to` atomically: a reader opens either the
// old file or the new one whole. Throws std::filesystem::filesystem_error or std::system_error.
// On Windows a `to` held open by a reader that did not allow deletion cannot be replaced;
// that is reported as an error and leaves both files as they were.
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
