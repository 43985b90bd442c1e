// The front end keeps its standard descriptors, memory failures and argument bytes under control.
#include <gtest/gtest.h>

#include <unistd.h>

#include "test_support.h"

namespace {

// `script` runs in sh with $0 the binary.
ProcessResult run_shell(const std::string& script) { return run_process({"/bin/sh", "-c", script, zarvoctl_binary()}); }

TEST(StandardDescriptors, AClosedStreamStaysUnusableInItsOwnDirection) {
    struct Case {
        std::string script, out;
        int status;
    };
    const std::vector<Case> cases = {
        {"exec \"$0\" version <&- 2>&-", "Zarvo Broker 0.1.2\n", 0},
        {"exec \"$0\" version >&-", "", 1},
        {"exec \"$0\" version >&- 2>&- <&-", "", 1},
        {"exec \"$0\" frobnicate 2>&-", "", 1},
        {"exec \"$0\" help >&- 2>&-", "", 1},
    };
    for (const auto& c : cases) {
        const auto result = run_shell(c.script);
        EXPECT_EQ(result.out, c.out) << c.script;
        EXPECT_EQ(result.err, "") << c.script;
        EXPECT_EQ(result.status, c.status) << c.script;
    }
}

TEST(StandardDescriptors, WithoutDevNullAClosedStreamEndsTheRunBeforeAnythingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const auto result = run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount -t tmpfs none /dev || exit 91; exec \"$0\" version >&-",
                                     zarvoctl_binary()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: unable to open /dev/null for a closed standard stream: No such file or directory (os error 2)\n");
    EXPECT_EQ(result.status, 1);
}

}  // namespace
