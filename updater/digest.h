// SHA-256 digests of files, and how a local digest is compared with the server's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace updater {

// An incremental SHA-256: OpenSSL's on Linux, BCrypt's on Windows.
class Sha256 {
  public:
    // Throws std::runtime_error when the system's digest cannot be set up.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const unsigned char* data, std::size_t size);
    // The digest of everything given, as 64 lowercase hexadecimal digits; call once.
    std::string finishHex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The file's SHA-256 as 64 lowercase hexadecimal digits, read in 8192-byte blocks.
// Throws std::system_error when the file cannot be opened or read.
std::string sha256File(const std::filesystem::path& path);

// Whether the server's digest names the same 64 hex digits as `local` (lowercase), in either
// letter case. Spaces, other characters or another length never match.
bool digestsMatch(std::string_view local, std::string_view server);

// Bytes as lowercase hexadecimal digits.
std::string hexOf(const unsigned char* bytes, std::size_t size);

}  // namespace updater
