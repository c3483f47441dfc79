#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/console_system.h"

namespace platform::console_system {

std::string_view lineEnd() {
    return "\r\n";
}

void makeStreamsByteExact() {
    // Our lines are UTF-8 (the Chinese ones included); a console shows them only in that code
    // page. Without a console the call fails and changes nothing.
    static const bool utf8Console = SetConsoleOutputCP(CP_UTF8) != 0;
    (void)utf8Console;
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace platform::console_system
