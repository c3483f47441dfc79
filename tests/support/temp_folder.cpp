#include "tests/support/temp_folder.h"

#include <random>

#include "platform/file_io.h"

namespace support {

namespace fs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) : TempFolder(fs::temp_directory_path(), prefix) {}

TempFolder::TempFolder(const fs::path& base, std::string_view prefix) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device seed;
    std::mt19937_64 random(seed());
    // create_directory says whether it made the folder: one that already exists is never used.
    for (;;) {
        std::string name(prefix);
        name += '-';
        for (int i = 0; i < 12; ++i) name += digits[random() % (sizeof digits - 1)];
        path_ = base / name;
        if (fs::create_directory(path_)) break;
    }
    // Programs started in it report their folder with links resolved.
    path_ = fs::canonical(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A test may have taken its own permissions away to provoke a failure.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

fs::path TempFolder::put(const fs::path& relative, std::string_view bytes) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    platform::writeFile(file, bytes);
    return file;
}

}  // namespace support
