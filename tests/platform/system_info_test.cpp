#include <gtest/gtest.h>

#include "platform/system_info.h"

namespace {

TEST(InstallFolder, IsTheProgramsFolderOrTheParentOfInternal) {
    struct Case {
        const char* executable;
        const char* folder;
    } cases[] = {
        {"/opt/qorvex/qorvex", "/opt/qorvex"},
        {"/opt/qorvex/_internal/qorvex", "/opt/qorvex"},
        {"/opt/qorvex/_Internal/qorvex", "/opt/qorvex/_Internal"},
        {"/opt/qorvex/internal/qorvex", "/opt/qorvex/internal"},
        {"/opt/_internal/x/qorvex", "/opt/_internal/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::installFolderFor(c.executable), std::filesystem::path(c.folder))
            << c.executable;
    }
}

TEST(SystemInfo, OwnPathIsThisTestProgram) {
    auto self = platform::ownExecutablePath();
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.filename(), "platform_tests");
}

}  // namespace
