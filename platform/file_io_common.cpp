/*
 * Reads and writes whole files through InputFile and OutputFile, and renders paths as UTF-8 for
 * their error messages.
 */
#include "platform/file_io.h"

namespace platform {

std::string readFile(const std::filesystem::path& path) {
    InputFile file(path);
    std::string whole;
    // Reads 64 KiB parts and stops at the first empty one, which read returns only at the end of
    // the file.
    for (std::string part; !(part = file.read(64 * 1024)).empty();) whole += part;
    return whole;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    OutputFile file(path);
    file.write(bytes);
    // Closing explicitly makes a close failure throw instead of being silenced by the destructor.
    file.close();
}

std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace platform
