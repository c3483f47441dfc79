#include "bridge/server/json_text.h"

namespace bridge {
namespace {

// Scalars are written by the library itself, which escapes to ASCII when asked. A text that is
// not UTF-8 (a port name the system gave us) keeps its readable part; the rest becomes U+FFFD.
std::string scalarText(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void append(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += scalarText(Json(key));
            out += ": ";
            append(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            append(out, element);
        }
        out += ']';
    } else if (value.is_binary() && value.get_binary().subtype() == kRawNumberSubtype) {
        const auto& text = value.get_binary();
        out.append(text.begin(), text.end());
    } else {
        out += scalarText(value);
    }
}

}  // namespace

std::string toJsonText(const Json& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace bridge
