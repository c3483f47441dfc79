// Test images shaped like ESP32-C3 firmware.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>

namespace flasher::testing {

// Half random, half repeated text, so it compresses to about half as firmware does, under an
// ESP32-C3 extended header that asks for no chip revision.
inline std::string firmwareLike(std::size_t size, unsigned seed = 3) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = (i / 256) % 2 ? "MicroPython "[i % 12] : static_cast<char>(random());
    }
    data[0] = '\xE9';
    std::fill(data.begin() + 12, data.begin() + 24, '\0');
    data[12] = 5;
    return data;
}

}  // namespace flasher::testing
