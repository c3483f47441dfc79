// MD5 digest (RFC 1321): the ROM reports a flash region's MD5, which we compare with the file's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace flasher {

class Md5 {
  public:
    Md5();
    void update(std::string_view data);
    // The digest as 32 lower-case hexadecimal characters; the object is spent afterwards.
    std::string hexDigest();

  private:
    void block(const unsigned char* p);

    std::array<std::uint32_t, 4> state_;
    std::uint64_t length_ = 0;
    unsigned char buffer_[64];
    std::size_t buffered_ = 0;
};

std::string md5Hex(std::string_view data);

}  // namespace flasher
