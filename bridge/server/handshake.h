// Which opening handshakes the endpoint serves: loopback Host names and allowed page origins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// The environment variable with extra page origins, comma-separated.
inline constexpr const char* kAllowedOriginsVariable = "QORVEX_ALLOWED_ORIGINS";

// Splits a comma-separated origin list, trimming blanks and dropping empty items.
std::vector<std::string> splitOrigins(std::string_view list);

// The maker's page origins (a build setting) followed by those of QORVEX_ALLOWED_ORIGINS.
std::vector<std::string> configuredOrigins();

// The most of a client's header value a report quotes.
inline constexpr std::size_t kMaxQuotedBytes = 100;

// `value` as a console report quotes it: bytes outside printable ASCII as \xNN, and cut after
// kMaxQuotedBytes with the full length said.
std::string quoteHeader(std::string_view value);

class HandshakePolicy {
  public:
    HandshakePolicy(unsigned short port, std::vector<std::string> allowedOrigins);

    // A Host header naming localhost, 127.0.0.1 or [::1], bare or with this server's port.
    // Anything else could be a rebound DNS name reaching us from a foreign page.
    bool hostAllowed(std::string_view host) const;
    // A browser's Origin header must be on the list, compared exactly.
    bool originAllowed(std::string_view origin) const;

  private:
    unsigned short port_;
    std::vector<std::string> allowedOrigins_;
};

}  // namespace bridge
