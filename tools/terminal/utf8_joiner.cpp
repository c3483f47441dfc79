#include "tools/terminal/utf8_joiner.h"

#include <utility>

namespace terminal {
namespace {

// The length of the sequence a lead byte starts; 1 for anything that is no lead byte.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

std::string Utf8Joiner::feed(std::string_view bytes) {
    std::string text = std::move(held_);
    held_.clear();
    text.append(bytes);
    // Look back over at most three bytes for a lead byte whose sequence is not complete.
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(text[size - back]);
        if (isContinuation(c)) continue;
        if (sequenceLength(c) > back) {
            held_ = text.substr(size - back);
            text.resize(size - back);
        }
        break;
    }
    return text;
}

std::string Utf8Joiner::flush() {
    return std::exchange(held_, std::string());
}

}  // namespace terminal
