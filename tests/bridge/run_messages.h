// The `run` command message and its reply, as a page on Linux sends and receives them.
#pragma once

#include <string>

#include "bridge/server/json_text.h"

namespace bridge::testing {

inline std::string runMessage(const std::string& port, const std::string& program) {
    return toJsonText(
        Json{{"cmd", "run"}, {"device", "ESP32C3"}, {"port", port}, {"file", program}});
}

inline std::string runReply(const std::string& port, const std::string& state) {
    return toJsonText(Json{
        {"OS", "Linux"}, {"device", "ESP32C3"}, {"cmd", "run"}, {"port", port}, {"msg", state}});
}

}  // namespace bridge::testing
