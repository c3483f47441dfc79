#include "platform/console.h"

#include <cstdio>
#include <string>

namespace platform {
namespace {

// One fwrite per line keeps lines of different threads from interleaving.
void writeLine(std::FILE* stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void printLine(std::string_view text) {
    writeLine(stdout, text);
}

void printErrorLine(std::string_view text) {
    writeLine(stderr, text);
}

void writeRaw(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace platform
