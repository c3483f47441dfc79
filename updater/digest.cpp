/*
 * Computes a file's SHA-256 with OpenSSL's EVP interface and compares a local hexadecimal digest
 * with the server's. The file is read in 8192-byte blocks with stdio's buffering turned off. Each
 * block is fed to one EVP context, and the result is written out as lowercase hexadecimal. The
 * file and the context are held by unique_ptrs with deleters, so every throw closes and frees
 * them.
 */
#include "updater/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace updater {
namespace {

constexpr std::size_t blockSize = 8192;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::FILE* openForReading(const std::filesystem::path& path) {
#ifdef _WIN32
    // On Windows path::c_str gives wide characters, so the wide open keeps non-ASCII names intact.
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

std::system_error fileError(const char* what, const std::filesystem::path& path) {
    // Reads errno when built, so it must be made straight after the failing call.
    return std::system_error(errno, std::generic_category(),
                             std::string(what) + " " + path.string());
}

void check(int ok, const char* step) {
    // EVP calls return 1 on success; anything else throws with the step's name.
    if (ok != 1) throw std::runtime_error(std::string("SHA-256 ") + step + " failed");
}

}  // namespace

std::string sha256File(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(openForReading(path));
    if (!file) throw fileError("cannot open", path);
    // Blocks go straight from the system into `block`, with no second buffer between.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context) throw std::runtime_error("SHA-256 context could not be made");
    check(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr), "start");

    std::array<unsigned char, blockSize> block;
    // fread returns 0 both at the end and on an error, so ferror below tells the two apart.
    while (std::size_t count = std::fread(block.data(), 1, block.size(), file.get())) {
        check(EVP_DigestUpdate(context.get(), block.data(), count), "update");
    }
    // A folder opens like a file on POSIX systems and fails only here.
    if (std::ferror(file.get())) throw fileError("cannot read", path);

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    // length is set to 32 for SHA-256, well within EVP_MAX_MD_SIZE.
    check(EVP_DigestFinal_ex(context.get(), digest.data(), &length), "finish");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa5 gives "a5".
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

bool digestsMatch(std::string_view local, std::string_view server) {
    // Only the server's letters are folded to lowercase; local is taken as already lowercase, so
    // "AB…" from the server matches a local "ab…".
    if (server.size() != local.size() || server.size() != 64) return false;
    for (std::size_t i = 0; i < server.size(); ++i) {
        char c = server[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (c != local[i]) return false;
    }
    return true;
}

}  // namespace updater
