// The front end keeps its standard descriptors, memory failures and argument bytes under control.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "test_support.h"


namespace {

// `script` runs in sh with $0 the binary.
ProcessResult run_shell(const std::string& script) { return run_process({"/bin/sh", "-c", script, zarvoctl_binary()}); }

// Each script uses exec, so the binary replaces the shell, inherits the closed descriptors and
// hands its own exit status straight back.
TEST(StandardDescriptors, AClosedStreamStaysUnusableInItsOwnDirection) {
    struct Case {
        std::string script, out;
        int status;
    };
    // Losing stdin and stderr does not hurt version, which here needs only stdout, so the first
    // case still prints and ends with 0. Once stdout is closed the same command must end with 1.
    // The frobnicate case closes only stderr: its error text must vanish and not turn up on
    // stdout, which is still open.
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
        // Holds for the second case too, where stderr is open: a closed stdout is reported by the
        // status alone.
        EXPECT_EQ(result.err, "") << c.script;
        EXPECT_EQ(result.status, c.status) << c.script;
    }
}

TEST(StandardDescriptors, WithoutDevNullAClosedStreamEndsTheRunBeforeAnythingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // The private mount namespace keeps the empty tmpfs over /dev from reaching the rest of the
    // system. Status 91 tells a failed mount apart from the program's own status 1.
    const auto result = run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount -t tmpfs none /dev || exit 91; exec \"$0\" version >&-",
                                     zarvoctl_binary()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: unable to open /dev/null for a closed standard stream: No such file or directory (os error 2)\n");
    EXPECT_EQ(result.status, 1);
}

// Path options touch the very bytes the user gave and show them with U+FFFD where they are not UTF-8.
TEST(ArgumentBytes, PathOptionsKeepTheirBytesAndShowThemLossily) {
    TempDir dir;
    // The byte 0xFF occurs nowhere in valid UTF-8. Suffixes are joined at run time, since in one
    // literal the first letters of "data" would be read as more hex digits of the escape.
    const std::string raw = dir.path() + "/n\xff";  // every name below starts with these bytes
    const std::string shown = dir.path() + "/n\uFFFD";
    write_file_bytes(raw + ".toml", read_file_bytes(std::string(ZARVO_TEST_DATA) + "/broker.toml"));
    write_file_bytes(raw + ".log", "one\ntwo\n");
    std::filesystem::create_directory(raw + "data");
    std::filesystem::create_directory(raw + "logs");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each found as a whole line of standard output
    };
    // Order matters: profile init creates the root that the profile check after it reads.
    const std::vector<Case> cases = {
        {{"config", "check", "--config", raw + ".toml"}, {"Config OK", "File: " + shown + ".toml"}},
        {{"logs", "--log-file", raw + ".log"}, {"Log file: " + shown + ".log", "one", "two"}},
        {{"doctor", "--config", raw + ".toml", "--data-dir", raw + "data", "--log-dir", raw + "logs",
          "--skip-reachability"},
         {"overall=pass", "detail.config=valid config at " + shown + ".toml",
          "detail.data_path=directory exists: " + shown + "data",
          "detail.log_path=directory exists: " + shown + "logs"}},
        {{"sandbox", "profile", "init", "--user", "alice", "--profile-root", raw + "root"},
         {"profile_root=" + shown + "root", "profile_file=" + shown + "root/alice/profile.toml"}},
        {{"sandbox", "profile", "check", "--user", "alice", "--profile-root", raw + "root"},
         {"sandbox.profile=ok", "credential_state=present-redacted"}},
    };
    RunOptions options;
    options.env.push_back("ZARVO_SANDBOX_CREDENTIAL_TOKEN=tok-1");
    for (const auto& c : cases) {
        const auto result = run_zarvoctl(c.args, options);
        const auto label = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.err, "") << label;
        EXPECT_EQ(result.status, 0) << label;
        for (const auto& line : c.lines) {
            // The newline put before the output lets its first line match as well, and the pair
            // around the text rules out a match inside a longer line.
            EXPECT_NE(("\n" + result.out).find("\n" + line + "\n"), std::string::npos) << label << ": " << result.out;
        }
    }
    // The replacement character is for display only: the files lie under the raw bytes, and
    // nothing was created under the shown name.
    EXPECT_TRUE(std::filesystem::is_regular_file(raw + "root/alice/credentials.toml"));
    EXPECT_FALSE(std::filesystem::exists(shown + "root"));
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
    std::string numbers = "x = [";
    for (int i = 0; i < 4000000; ++i) numbers += "1,";
    // The last 1 closes the array without a trailing comma. The file comes to 5 + 8,000,000 + 3
    // bytes.
    write_file_bytes(dir / "big.toml", numbers + "1]\n");
    const auto limited = [](const std::vector<std::string>& args) {
        // The limit is in KiB, so 65536 is 64 MiB. The word sh fills $0, which leaves "$@" to
        // start at the binary. If the limit can't be set, && keeps the program from running
        // without it.
        std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v 65536 && exec \"$@\"", "sh", zarvoctl_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    };
    // The control run: a small file passes under the same limit, so the failure below comes from
    // the size of the input and not from starting up.
    const auto small = limited({"config", "check", "--config", std::string(ZARVO_TEST_DATA) + "/broker.toml"});
    EXPECT_EQ(small.out, "Config OK\nFile: " + std::string(ZARVO_TEST_DATA) + "/broker.toml\n");
    EXPECT_EQ(small.status, 0);
    const auto big = limited({"config", "check", "--config", dir / "big.toml"});
    EXPECT_EQ(big.out, "");
    EXPECT_EQ(big.err, "Error: out of memory\n");
    EXPECT_EQ(big.status, 1);
}

}  // namespace
