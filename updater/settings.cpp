#include "updater/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include "platform/win32_text.h"
#endif

namespace updater {
namespace {

// An unset and an empty variable both leave the default.
std::string environment(const char* name, std::string fallback) {
#ifdef _WIN32
    // The wide environment, so that a path holding a Chinese user name survives.
    const wchar_t* value = _wgetenv(platform::widen(name).c_str());
    return value && *value ? platform::narrow(value) : fallback;
#else
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
#endif
}

}  // namespace

UpdaterSettings UpdaterSettings::fromEnvironment() {
    UpdaterSettings settings;
    settings.endpoint = environment("QORVEX_UPDATE_URL", QORVEX_UPDATE_URL);
    settings.caBundle = environment("QORVEX_CA_BUNDLE", "");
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
