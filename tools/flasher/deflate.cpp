#include "tools/flasher/deflate.h"

#include <zlib.h>

#include <stdexcept>

namespace flasher {
namespace {

Bytef* bytes(std::string_view data) {
    // zlib's input pointer is not const in older headers; it never writes through it.
    return reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
}

}  // namespace

std::string compressImage(std::string_view data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, bytes(data),
                             static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    if (rc != Z_OK)
        throw std::runtime_error("zlib could not compress the image (" + std::to_string(rc) + ")");
    out.resize(size);
    return out;
}

std::vector<std::uint32_t> inflatedPerBlock(std::string_view stream, std::uint32_t blockSize) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib inflater could not start");
    std::vector<std::uint32_t> sizes;
    unsigned char sink[16384];
    int rc = Z_OK;
    for (std::size_t at = 0; at < stream.size(); at += blockSize) {
        const std::string_view block = stream.substr(at, blockSize);
        z.next_in = bytes(block);
        z.avail_in = static_cast<uInt>(block.size());
        std::uint32_t produced = 0;
        // Inflate all this block allows: output stops only when the input is used up.
        do {
            z.next_out = sink;
            z.avail_out = sizeof sink;
            rc = inflate(&z, Z_NO_FLUSH);
            produced += static_cast<std::uint32_t>(sizeof sink - z.avail_out);
        } while ((rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0)));
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            inflateEnd(&z);
            throw std::runtime_error("compressed image does not inflate (zlib " +
                                     std::to_string(rc) + ")");
        }
        sizes.push_back(produced);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("compressed image ends early");
    return sizes;
}

}  // namespace flasher
