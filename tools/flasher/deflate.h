// zlib compression of an image for the ROM's compressed writes (FLASH_DEFL_DATA), and how far
// into the image each block of the compressed stream reaches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flasher {

// `data` as one zlib stream at level 9, the ROM's inflater's input.
std::string compressImage(std::string_view data);

// The number of bytes each `blockSize` piece of `stream`, fed in order, inflates to: what the
// ROM can write when it receives that block. Throws std::runtime_error on a broken stream.
std::vector<std::uint32_t> inflatedPerBlock(std::string_view stream, std::uint32_t blockSize);

}  // namespace flasher
