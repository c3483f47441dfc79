// Digests by the system's library (SHA-256 of files, MD5 of flash images), and how a local
// digest is compared with the server's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace updater {

// An incremental digest: OpenSSL's EVP on Linux, BCrypt's on Windows.
class Digest {
  public:
    enum class Algorithm { md5, sha256 };

    // Throws std::runtime_error when the system's digest cannot be set up.
    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const unsigned char* data, std::size_t size);
    // The digest of everything given, as lowercase hexadecimal digits; call once.
    std::string finishHex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// An incremental SHA-256 (64 hexadecimal digits).
class Sha256 : public Digest {
  public:
    Sha256() : Digest(Algorithm::sha256) {}
};

// The MD5 of `data` as 32 lowercase hexadecimal digits: what the ESP32-C3 ROM reports of a
// flash region. Throws std::runtime_error when the system's digest cannot be set up.
std::string md5Hex(std::string_view data);

// The file's SHA-256 as 64 lowercase hexadecimal digits, read in 8192-byte blocks.
// Throws std::system_error when the file cannot be opened or read.
std::string sha256File(const std::filesystem::path& path);

// Whether the server's digest names the same 64 hex digits as `local` (lowercase), in either
// letter case. Spaces, other characters or another length never match.
bool digestsMatch(std::string_view local, std::string_view server);

// Bytes as lowercase hexadecimal digits.
std::string hexOf(const unsigned char* bytes, std::size_t size);

}  // namespace updater
