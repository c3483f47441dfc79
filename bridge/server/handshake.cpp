/*
 * Decides which handshakes the server accepts and formats header values for the console. Host
 * names are trimmed, lowercased and stripped of this server's own port before being compared with
 * three loopback names. Origins are trimmed and matched exactly against the build's list plus the
 * environment's.
 */
#include "bridge/server/handshake.h"

#include <algorithm>
#include <cctype>

#include "platform/environment.h"

namespace bridge {
namespace {

std::string_view trim(std::string_view text) {
    // Casting to unsigned char keeps isspace defined for bytes above 0x7f.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string quoteHeader(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : value.substr(0, kMaxQuotedBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        // Backslash is escaped too, so every "\x" in the output starts an escape: a newline
        // appears as \x0a and a backslash as \x5c.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    // Example: a 150-byte value gives its first 100 bytes quoted, then "... (150 bytes)".
    if (value.size() > kMaxQuotedBytes) {
        out += "... (" + std::to_string(value.size()) + " bytes)";
    }
    return out;
}

std::vector<std::string> splitOrigins(std::string_view list) {
    std::vector<std::string> origins;
    // Example: " a, ,b," yields ["a", "b"]; an empty list yields none.
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (!item.empty()) origins.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return origins;
}

std::vector<std::string> configuredOrigins() {
    std::vector<std::string> origins = splitOrigins(QORVEX_PAGE_ORIGINS);
    if (auto extra = platform::environmentVariable(kAllowedOriginsVariable)) {
        // Extra origins are appended after the build's, and duplicates are kept.
        for (auto& origin : splitOrigins(*extra)) origins.push_back(std::move(origin));
    }
    return origins;
}

HandshakePolicy::HandshakePolicy(unsigned short port, std::vector<std::string> allowedOrigins)
    : port_(port), allowedOrigins_(std::move(allowedOrigins)) {}

bool HandshakePolicy::hostAllowed(std::string_view host) const {
    std::string name = lower(trim(host));
    // Built by appending: GCC 12 at -O3 takes `":" + std::string` for an overlapping copy.
    std::string portSuffix = ":";
    portSuffix += std::to_string(port_);
    // Only this server's port is stripped: with port 8080, "LocalHost:8080" passes while
    // "localhost:9000" does not.
    if (name.ends_with(portSuffix)) name.resize(name.size() - portSuffix.size());
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool HandshakePolicy::originAllowed(std::string_view origin) const {
    // Only surrounding blanks are trimmed; case is compared as sent.
    return std::find(allowedOrigins_.begin(), allowedOrigins_.end(), trim(origin)) !=
           allowedOrigins_.end();
}

}  // namespace bridge
