// Our RAM program as the build made it: where each segment goes, and where it starts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace flasher {

struct StubSegment {
    std::uint32_t address;
    std::string_view bytes;
};

struct StubImage {
    std::uint32_t entry;
    std::span<const StubSegment> segments;
};

const StubImage& stubImage();

}  // namespace flasher
