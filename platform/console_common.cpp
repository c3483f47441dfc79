#include "platform/console.h"

#include <cstdio>
#include <string>

#include "platform/console_system.h"

namespace platform {
namespace {

// Lines end as the system's own text does; raw bytes pass unchanged. Checked at every write:
// a descriptor put in place of standard output meanwhile (dup2) brings its own mode.
std::FILE* stream(std::FILE* which) {
    console_system::makeStreamsByteExact();
    return which;
}

// One fwrite per line keeps lines of different threads from interleaving.
void writeLine(std::FILE* to, std::string_view text) {
    const std::string_view end = console_system::lineEnd();
    std::string line;
    line.reserve(text.size() + end.size());
    line.append(text);
    line.append(end);
    std::fwrite(line.data(), 1, line.size(), stream(to));
    std::fflush(to);
}

}  // namespace

void printLine(std::string_view text) {
    writeLine(stdout, text);
}

void printErrorLine(std::string_view text) {
    writeLine(stderr, text);
}

void writeRaw(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream(stdout));
    std::fflush(stdout);
}

}  // namespace platform
