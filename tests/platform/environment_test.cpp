// Environment variables: unset and empty read alike, and values outside ASCII arrive as UTF-8
// (on Windows through the wide environment, whatever the ANSI code page).
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#ifdef _WIN32
#include "platform/win32_text.h"
#endif

namespace {

constexpr const char* kName = "QORVEX_ENVIRONMENT_TEST";

// Sets (or with nothing, removes) the variable the way a parent process would hand it over.
void setVariable(const std::optional<std::string>& value) {
#ifdef _WIN32
    _wputenv_s(platform::widen(kName).c_str(), value ? platform::widen(*value).c_str() : L"");
#else
    value ? setenv(kName, value->c_str(), 1) : unsetenv(kName);
#endif
}

struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> read;
};

TEST(Environment, ReadsValuesAsUtf8AndTakesAnEmptyOneForUnset) {
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"plain", "/dev/ttyUSB3", "/dev/ttyUSB3"},
        {"spaces kept", " a b ", " a b "},
        {"outside ASCII", "pässwörd-密码", "pässwörd-密码"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setVariable(c.value);
        EXPECT_EQ(platform::environmentVariable(kName), c.read);
        EXPECT_EQ(platform::environmentVariableOr(kName, "fallback"), c.read.value_or("fallback"));
    }
    setVariable(std::nullopt);
}

}  // namespace
