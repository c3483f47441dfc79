/*
 * Builds the updater's settings from environment variables. The address falls back to the
 * build-time QORVEX_UPDATE_URL, and the CA bundle falls back to empty. It also checks that an
 * address begins with https before use.
 */
#include "updater/settings.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/environment.h"

namespace updater {

UpdaterSettings UpdaterSettings::fromEnvironment() {
    UpdaterSettings settings;
    settings.endpoint = platform::environmentVariableOr("QORVEX_UPDATE_URL", QORVEX_UPDATE_URL);
    settings.caBundle = platform::environmentVariableOr("QORVEX_CA_BUNDLE", "");
    return settings;
}

void requireHttps(const std::string& url) {
    static constexpr std::string_view scheme = "https://";
    bool https = url.size() > scheme.size() &&
                 std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
                     return a == std::tolower(static_cast<unsigned char>(b));
                 });
    if (!https) {
        throw std::invalid_argument(
            "refusing the firmware-information address \"" + url +
            "\" (QORVEX_UPDATE_URL or the build setting): only https addresses are allowed");
    }
}

}  // namespace updater
