#include "platform/file_replace.h"

namespace platform {

void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::rename(from, to);  // rename(2) replaces atomically
}

}  // namespace platform
