/*
 * Checks three helpers. installFolderFor gives the executable's folder, or that folder's parent
 * when the folder is named exactly _internal, case included. ownExecutablePath must be absolute
 * and name this test program. systemName must follow the platform the build targets.
 */
#include <gtest/gtest.h>

#include "platform/system_info.h"

namespace {

namespace fs = std::filesystem;

TEST(InstallFolder, IsTheProgramsFolderOrTheParentOfInternal) {
    const fs::path base = fs::temp_directory_path();
    struct Case {
        const char* executable;
        const char* folder;
    } cases[] = {
        {"qorvex/qorvex", "qorvex"},
        {"qorvex/_internal/qorvex", "qorvex"},
        {"qorvex/_Internal/qorvex", "qorvex/_Internal"},
        {"qorvex/internal/qorvex", "qorvex/internal"},
        {"_internal/x/qorvex", "_internal/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::installFolderFor(base / c.executable), base / c.folder) << c.executable;
    }
}

TEST(SystemInfo, OwnPathIsThisTestProgram) {
    auto self = platform::ownExecutablePath();
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.stem(), "platform_tests");
}

TEST(SystemInfo, NamesTheSystemAsItsPlatformDoes) {
#ifdef _WIN32
    EXPECT_EQ(platform::systemName(), "Windows");
#else
    EXPECT_EQ(platform::systemName(), "Linux");
#endif
}

}  // namespace
