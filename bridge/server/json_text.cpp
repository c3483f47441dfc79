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
    } else if (value.is_binary() && value.get_binary().subtype() == kRawJsonSubtype) {
        const auto& text = value.get_binary();
        out.append(text.begin(), text.end());
    } else {
        out += scalarText(value);
    }
}

}  // namespace

Json rawJson(std::string_view text) {
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawJsonSubtype);
}

std::size_t jsonTextLength(std::string_view text) {
    std::size_t length = 2;  // the quotes
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const bool shortEscape = byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' ||
                                     byte == '\n' || byte == '\r' || byte == '\t';
            length += shortEscape ? 2 : byte < 0x20 || byte == 0x7f ? 6 : 1;
            ++i;
        } else if (byte >= 0xf0) {
            length += 12;  // a surrogate pair
            i += 4;
        } else {
            length += 6;
            i += byte >= 0xe0 ? 3 : 2;
        }
    }
    return length;
}

std::string toJsonText(const Json& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace bridge
