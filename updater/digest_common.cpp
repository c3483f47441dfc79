/*
 * Builds on Digest, whatever system library is behind it: the SHA-256 of a file, the MD5 of a
 * buffer, hexadecimal formatting and the comparison of a local digest with the server's.
 */
#include "updater/digest.h"

#include "platform/file_io.h"

namespace updater {
namespace {

constexpr std::size_t blockSize = 8192;

}  // namespace

std::string sha256File(const std::filesystem::path& path) {
    platform::InputFile file(path);
    Sha256 digest;
    // A folder opens like a file on POSIX systems and fails only at the first read.
    for (std::string block; !(block = file.read(blockSize)).empty();) {
        digest.update(reinterpret_cast<const unsigned char*>(block.data()), block.size());
    }
    return digest.finishHex();
}

std::string md5Hex(std::string_view data) {
    Digest digest(Digest::Algorithm::md5);
    digest.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return digest.finishHex();
}

bool digestsMatch(std::string_view local, std::string_view server) {
    // The local digest is taken as lowercase, and only the server's letters A to F are folded.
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
        // Each byte gives two digits, high half first: 0x0f gives "0f".
        text.push_back(hex[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace updater
