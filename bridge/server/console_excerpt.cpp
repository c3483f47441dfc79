#include "bridge/server/console_excerpt.h"

namespace bridge {

std::string consoleExcerpt(std::string_view text) {
    if (text.size() <= kMaxConsoleBytes) return std::string(text);
    std::size_t cut = kMaxConsoleBytes;
    // A continuation byte belongs to the character before the cut: leave it out too.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size() - cut) +
           " more bytes)";
}

}  // namespace bridge
