// Received: what one wait of the board tool keeps of the bytes a board sends it.
//
// Everything up to `headLimit` bytes, then only the last `tailLimit` bytes: a board that never
// stops talking cannot grow the tool without limit, and the end marker a wait looks for is
// always among the bytes kept (tailLimit must be at least its length).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pyboard {

class Received {
  public:
    Received(std::size_t headLimit, std::size_t tailLimit)
        : headLimit_(headLimit), tailLimit_(tailLimit) {}

    void add(std::string_view bytes);

    bool endsWith(std::string_view ending) const;
    bool contains(std::string_view part) const;
    // Bytes received and not kept, between the head and the tail.
    std::size_t leftOut() const { return leftOut_; }
    // What is kept: all received bytes when none were left out.
    std::string bytes() const;
    // One line for the console: the bytes-literal form of everything, or when bytes were left
    // out, of the head and the tail with their number between them.
    std::string shown() const;

  private:
    std::size_t headLimit_;
    std::size_t tailLimit_;
    std::string head_;
    // Grows to twice tailLimit_ before it is cut back, so a cut is paid once per tailLimit_.
    std::string tail_;
    std::size_t leftOut_ = 0;
};

}  // namespace pyboard
