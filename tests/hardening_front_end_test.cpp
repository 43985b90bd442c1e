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
    // `<&-`, `>&-` and `2>&-` close descriptors 0, 1 and 2. With exec the program takes the
    // shell's place, so it starts with those descriptors closed and the status is its own. Losing
    // input and error output does not hurt `version`, but losing the output it has to write gives
    // status 1.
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
        // The second case leaves standard error open, so there this also checks that the failed
        // output is not reported with a message.
        EXPECT_EQ(result.err, "") << c.script;
        EXPECT_EQ(result.status, c.status) << c.script;
    }
}

TEST(StandardDescriptors, WithoutDevNullAClosedStreamEndsTheRunBeforeAnythingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // The empty tmpfs hides /dev/null inside the private mount namespace only, so the host keeps
    // its /dev. Status 91 tells a failed mount apart from the program's own status 1.
    const auto result = run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount -t tmpfs none /dev || exit 91; exec \"$0\" version >&-",
                                     zarvoctl_binary()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: unable to open /dev/null for a closed standard stream: No such file or directory (os error 2)\n");
    EXPECT_EQ(result.status, 1);
}

// AddressSanitizer reserves terabytes of address space at start.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
constexpr bool UNDER_ASAN = __has_feature(address_sanitizer);
#else
constexpr bool UNDER_ASAN = false;
#endif

// A 64 MiB address space runs the program, but not the parse of an 8 MB array of four million numbers.
TEST(OutOfMemory, EndsTheCommandWithOneLineAndStatusOne) {
    if (UNDER_ASAN) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
    TempDir dir;
    // The text becomes "x = [1,1,...,1]" and a line feed: 5 + 4000000 * 2 + 3 = 8000008 bytes.
    std::string numbers = "x = [";
    for (int i = 0; i < 4000000; ++i) numbers += "1,";
    write_file_bytes(dir / "big.toml", numbers + "1]\n");
    const auto limited = [](const std::vector<std::string>& args) {
        // ulimit -v counts KiB, so 65536 is 64 MiB. The extra "sh" fills $0, which makes "$@"
        // start at the binary; `&&` keeps the program from running without the limit.
        std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v 65536 && exec \"$@\"", "sh", zarvoctl_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    };
    // The small file is the control: it shows that the limit alone does not make the command fail.
    const auto small = limited({"config", "check", "--config", std::string(ZARVO_TEST_DATA) + "/broker.toml"});
    EXPECT_EQ(small.out, "Config OK\nFile: " + std::string(ZARVO_TEST_DATA) + "/broker.toml\n");
    EXPECT_EQ(small.status, 0);
    const auto big = limited({"config", "check", "--config", dir / "big.toml"});
    EXPECT_EQ(big.out, "");
    EXPECT_EQ(big.err, "Error: out of memory\n");
    EXPECT_EQ(big.status, 1);
}

}  // namespace
