#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console_system.h"

namespace platform::console_system {

std::string_view lineEnd() {
    return "\r\n";
}

void makeStreamsByteExact() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace platform::console_system
