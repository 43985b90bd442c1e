// `config check` run as the built binary: its verdict on standard output or standard error, and its status.
#include <gtest/gtest.h>

#include "test_support.h"


namespace {

// Runs the built binary with `config check` and compares both output streams and the exit status
// exactly. A valid file gives a two-line verdict on standard output and status 0. An invalid one
// leaves standard output empty and gives a report on standard error with status 1.
const std::string DATA = ZARVO_TEST_DATA;

TEST(ConfigCheck, ValidFilePrintsTwoLines) {
    const std::string path = DATA + "/broker.toml";
    const auto result = run_zarvoctl({"config", "check", "--config", path});
    EXPECT_EQ(result.out, "Config OK\nFile: " + path + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(ConfigCheck, InvalidFilesPrintTheOneProblem) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {DATA + "/broker-no-auth.toml", "Key:\nauth\n\nReason:\nmissing required section\n"},
        {dir / "absent.toml", "Reason:\nfailed to read config: No such file or directory (os error 2)\n"},
        // The reader's text ends in a line feed, so standard error ends in an empty line.
        {DATA + "/broker-syntax-error.toml",
         "Line:\n3\n\nReason:\nTOML parse error at line 3, column 13\n  |\n3 | mqtt_port = = 1883\n  |             ^\n"
         "Error while parsing value: could not determine value type\n\n"},
    };
    // Each tail holds the text after the File block, so the shared heading and the path are
    // checked the same way in every case.
    for (const auto& [path, tail] : cases) {
        const auto result = run_zarvoctl({"config", "check", "--config", path});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: Invalid config file\n\nFile:\n" + path + "\n\n" + tail);
        EXPECT_EQ(result.status, 1);
    }
}

TEST(ConfigCheck, WithoutAPathChecksTheDefaultLocation) {
    TempDir dir;
    RunOptions options;
    // The default location is a Windows path, which is a plain relative name on this platform. A
    // fresh, empty working directory ensures that no such file is found.
    options.cwd = dir.path();
    const auto result = run_zarvoctl({"config", "check"}, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: Invalid config file\n\nFile:\nC:\\ProgramData\\Zarvo\\Broker\\broker.toml\n\n"
              "Reason:\nfailed to read config: No such file or directory (os error 2)\n");
    EXPECT_EQ(result.status, 1);
}

}  // namespace
