// The updater's settings: where it asks, whom it trusts, and how long it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace updater {

struct UpdaterSettings {
    // The firmware-information address; only https addresses are used.
    std::string endpoint;
    // A file of trusted CA certificates; empty means the system's own.
    std::string caBundle;
    // Each bounds the connection and every single wait for data, not a whole transfer.
    std::chrono::milliseconds infoTimeLimit{std::chrono::seconds(10)};
    std::chrono::milliseconds downloadTimeLimit{std::chrono::seconds(100)};
    // Each bounds a whole transfer: a server that trickles or streams for ever is cut off.
    std::chrono::milliseconds infoDeadline{std::chrono::minutes(1)};
    std::chrono::milliseconds downloadDeadline{std::chrono::minutes(10)};
    // The largest image taken: the largest flash an ESP32-C3 carries.
    std::uint64_t maxImageSize = 16u << 20;

    // The build's address unless QORVEX_UPDATE_URL replaces it; QORVEX_CA_BUNDLE if set.
    static UpdaterSettings fromEnvironment();
};

// Throws std::invalid_argument unless `url` is an absolute https address.
void requireHttps(const std::string& url);

}  // namespace updater
