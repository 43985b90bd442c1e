// Whole-file reads of the broker configuration never block on opening and stop at their size limit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.h"


namespace {

// Runs zarvoctl as a child process on fifos, live pipes, padded files and endless devices, then
// compares its output and exit status with the expected text. `config check` reports a failure as
// a block of lines, which config_failure rebuilds, while `doctor` folds the same reason into one
// detail.config line. Each run takes its time limit from quick(), so a read that hangs ends as a
// failed expectation.
const std::string DATA = ZARVO_TEST_DATA;
constexpr std::size_t MIB = 1024 * 1024;

RunOptions quick() {
    RunOptions options;
    options.timeout_ms = 10000;
    return options;
}

std::string config_failure(const std::string& path, const std::string& tail) {
    return "Error: Invalid config file\n\nFile:\n" + path + "\n\n" + tail;
}

// A valid configuration padded with one comment line to exactly `size` bytes.
std::string padded_config(std::size_t size) {
    // The "#" turns all the padding into one comment, so the file stays valid TOML at any length.
    // `size` must exceed the base text plus these two characters and the final newline, or resize
    // would cut into the configuration.
    std::string text = read_file_bytes(DATA + "/broker.toml") + "\n#";
    text.resize(size - 1, 'x');
    return text + "\n";
}

TEST(ConfigRead, AFifoWithoutAWriterReadsAsEmptyInsteadOfBlocking) {
    TempDir dir;
    const std::string fifo = dir / "broker.toml";
    // With no writer, a plain blocking open for reading would wait forever. Opened without
    // blocking, the fifo gives end of file at once, so the configuration is empty and the first
    // complaint is the missing server section.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto check = run_zarvoctl({"config", "check", "--config", fifo}, quick());
    EXPECT_FALSE(check.timed_out);
    EXPECT_EQ(check.err, config_failure(fifo, "Key:\nserver\n\nReason:\nmissing required section\n"));
    EXPECT_EQ(check.status, 1);

    const auto doctor = run_zarvoctl({"doctor", "--config", fifo, "--skip-reachability"}, quick());
    EXPECT_FALSE(doctor.timed_out);
    EXPECT_NE(doctor.err.find("\ndetail.config=File: " + fifo + " Key: server Reason: missing required section\n"),
              std::string::npos)
        << doctor.err;
}

TEST(ConfigRead, APipeWithALiveWriterIsReadToItsEnd) {
    // The writer starts late, so a read that stayed non-blocking would fail at once.
    const auto result = run_process({"/bin/bash", "-c", "exec \"$0\" config check --config <(sleep 0.3; cat \"$1\")",
                                     zarvoctl_binary(), DATA + "/broker.toml"},
                                    quick());
    // Only the start is compared, because bash picks the descriptor number behind /dev/fd/.
    EXPECT_EQ(result.out.rfind("Config OK\nFile: /dev/fd/", 0), 0u) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(ConfigRead, StopsAtTheSixteenMebibyteLimit) {
    TempDir dir;
    write_file_bytes(dir / "at-limit.toml", padded_config(16 * MIB));
    // A single byte more, 16777217 instead of 16777216, must tip the result, which pins the limit
    // as inclusive.
    write_file_bytes(dir / "past-limit.toml", padded_config(16 * MIB + 1));
    const std::string reason = "Reason:\nfailed to read config: file is larger than the 16 MiB limit\n";

    const auto at_limit = run_zarvoctl({"config", "check", "--config", dir / "at-limit.toml"}, quick());
    EXPECT_EQ(at_limit.out, "Config OK\nFile: " + (dir / "at-limit.toml") + "\n");
    EXPECT_EQ(at_limit.status, 0);

    // Endless inputs, whose size is unknown, end at the limit too.
    for (const std::string& path : {dir / "past-limit.toml", std::string("/dev/zero")}) {
        const auto past = run_zarvoctl({"config", "check", "--config", path}, quick());
        EXPECT_FALSE(past.timed_out);
        EXPECT_EQ(past.err, config_failure(path, reason));
        EXPECT_EQ(past.status, 1);
    }
    // `yes` never stops writing, so this run ends only if the reader gives up. The path holds a
    // descriptor number bash chose, hence the search for the reason alone.
    const auto endless_pipe = run_process(
        {"/bin/bash", "-c", "exec \"$0\" config check --config <(yes)", zarvoctl_binary()}, quick());
    EXPECT_NE(endless_pipe.err.find(reason), std::string::npos) << endless_pipe.err;

    const auto doctor = run_zarvoctl({"doctor", "--config", "/dev/zero", "--skip-reachability"}, quick());
    EXPECT_NE(doctor.err.find("\ndetail.config=File: /dev/zero Reason: failed to read config: file is larger than the "
                              "16 MiB limit\n"),
              std::string::npos)
        << doctor.err;
}

}  // namespace
