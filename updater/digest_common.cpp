#include "updater/digest.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace updater {
namespace {

constexpr std::size_t blockSize = 8192;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::FILE* openForReading(const std::filesystem::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

std::system_error fileError(const char* what, const std::filesystem::path& path) {
    return std::system_error(errno, std::generic_category(),
                             std::string(what) + " " + path.string());
}

}  // namespace

std::string sha256File(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(openForReading(path));
    if (!file) throw fileError("cannot open", path);
    // Blocks go straight from the system into `block`, with no second buffer between.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    Sha256 digest;
    std::array<unsigned char, blockSize> block;
    while (std::size_t count = std::fread(block.data(), 1, block.size(), file.get())) {
        digest.update(block.data(), count);
    }
    // A folder opens like a file on POSIX systems and fails only here.
    if (std::ferror(file.get())) throw fileError("cannot read", path);
    return digest.finishHex();
}

bool digestsMatch(std::string_view local, std::string_view server) {
    if (server.size() != local.size() || server.size() != 64) return false;
    for (std::size_t i = 0; i < server.size(); ++i) {
        char c = server[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (c != local[i]) return false;
    }
    return true;
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace updater
