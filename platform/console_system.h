// What the console writer needs of the system: its line end and byte-exact streams.
#pragma once

#include <string_view>

namespace platform::console_system {

// "\r\n" on Windows, "\n" elsewhere: what ends a console line on this system.
std::string_view lineEnd();

// Makes standard output and error pass bytes unchanged (on Windows the C runtime would turn
// every line feed into CR LF); called before every write, so it must be cheap.
void makeStreamsByteExact();

}  // namespace platform::console_system
