// The flashing tool's RAM program for the ESP32-C3 (tools/flasher/stub/), as the build made it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace flasher {

// One piece of the program and the RAM address it is loaded at.
struct StubSegment {
    std::uint32_t address;
    std::string_view bytes;
};

struct StubImage {
    std::uint32_t entry;
    std::span<const StubSegment> segments;
};

const StubImage& stubImage();  // the RAM program, as the build made it

}  // namespace flasher
