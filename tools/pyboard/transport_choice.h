// Which board connection a device text asks for.
#pragma once

#include <string_view>

namespace pyboard {

enum class Transport { Process, ProcessPty, Telnet, Serial };

// "exec:" → Process, "execpty:" → ProcessPty, a dotted-quad shape (digit first and last,
// exactly three dots) → Telnet, anything else → Serial.
Transport transportFor(std::string_view device);

}  // namespace pyboard
