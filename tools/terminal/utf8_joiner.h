// Joins UTF-8 sequences that arrive split across reads: what it gives out never ends inside a
// character, so a screen that draws each piece on its own draws every character whole.
// Bytes that are no valid start of a sequence pass through as they are, at once.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

class Utf8Joiner {
  public:
    // The bytes held before plus `bytes`, up to the last complete character; an unfinished
    // sequence at the end is held for the next call.
    std::string feed(std::string_view bytes);
    // Whatever is held, given out as it is (the stream has ended or broken off).
    std::string flush();

  private:
    std::string held_;
};

}  // namespace terminal
