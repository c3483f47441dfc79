/*
 * Moves a finished file onto another path with std::filesystem::rename.
 */
#include "updater/replace_file.h"

namespace updater {

void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::rename(from, to);
}

}  // namespace updater
