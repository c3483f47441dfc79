// SHA-256 digests of files, and how a local digest is compared with the server's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

// The file's SHA-256 as 64 lowercase hexadecimal digits, read in 8192-byte blocks.
// Throws std::system_error when the file cannot be opened or read.
std::string sha256File(const std::filesystem::path& path);

// Whether the server's digest names the same 64 hex digits as `local` (lowercase), in either
// letter case. Spaces, other characters or another length never match.
bool digestsMatch(std::string_view local, std::string_view server);

}  // namespace updater
