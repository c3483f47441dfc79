// Every way out of a run releases what it opened: no descriptor stays behind in the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/pyboard/micropython_peer.h"
#include "tests/pyboard/run_main.h"

namespace {

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST(CliRelease, NoDescriptorOutlivesARun) {
    support::TempFolder dir;
    const std::string script = (dir.path() / "noterm").string();
    { std::ofstream(script) << "#!/bin/sh\necho no terminal\n"; }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::vector<std::vector<std::string>> runs = {
        {"-d", (dir.path() / "ttyNone").string(), "-c", "pass"},  // opening fails
        {"-d", "execpty:" + script, "-c", "pass"},                // no terminal announced
        {"-d", "exec:exit 0", "-c", "pass"},                      // the board goes away
        {"-d", "exec:exit 0", "--no-reset"},                      // nothing to do at all
    };
    const std::size_t before = openDescriptors();
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        try {
            runMain(args);
        } catch (const std::exception&) {
            // a propagated error is one of the ways out
        }
        EXPECT_EQ(openDescriptors(), before);
    }
}

}  // namespace
