// logs prints a header, an optional bounding notice and the tail lines; errors go to standard error.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"


namespace {

// Runs the built binary's logs command on files written by the tests and compares its output
// exactly. A successful run prints the three lines built by header, then an optional notice, then
// "Lines:" and the tail. A failure prints its reason on standard error and gives status 1. With no
// options the path is the Windows default and the tail is 50 lines.
const std::string DEFAULT_PATH = R"(C:\ProgramData\Zarvo\Broker\logs\zarvo-broker.log)";

std::string header(const std::string& path, const std::string& tail, const std::string& follow) {
    return "Log file: " + path + "\nTail lines: " + tail + "\nFollow: " + follow + "\n";
}

TEST(LogsCommand, DefaultFileIsTheWindowsPathUsedAsPlainText) {
    TempDir cwd;
    RunOptions in_cwd;
    in_cwd.cwd = cwd.path();
    // The working directory is still empty, so the first run shows the error for the default path;
    // the file is written only afterwards.
    auto result = run_zarvoctl({"logs"}, in_cwd);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: Unable to read broker log\n\nFile: " + DEFAULT_PATH +
                              "\nReason: No such file or directory (os error 2)\n");
    EXPECT_EQ(result.status, 1);

    // On this platform the Windows path is one relative file name.
    write_file_bytes(cwd / DEFAULT_PATH, "first line\nsecond line\nthird line\n");
    result = run_zarvoctl({"logs"}, in_cwd);
    EXPECT_EQ(result.out, header(DEFAULT_PATH, "50", "disabled") + "Lines:\nfirst line\nsecond line\nthird line\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(LogsCommand, FollowOnlyChangesTheFollowLine) {
    TempDir dir;
    const std::string path = dir / "b.log";
    // The carriage return before the line feed is removed, and the last line counts although no
    // line feed ends it, so the output is "a" and "b".
    write_file_bytes(path, "a\r\nb");
    for (const auto* flag : {"-f", "--follow"}) {
        const auto result = run_zarvoctl({"logs", "--log-file", path, "--tail", "7", flag});
        EXPECT_EQ(result.out, header(path, "7", "enabled") + "Lines:\na\nb\n");
        EXPECT_EQ(result.status, 0);
    }
}

TEST(LogsCommand, EmptyFileHasNoLinesAndNoNotice) {
    TempDir dir;
    write_file_bytes(dir / "b.log", "");
    const auto result = run_zarvoctl({"logs", "--log-file", dir / "b.log"});
    EXPECT_EQ(result.out, header(dir / "b.log", "50", "disabled") + "Lines:\n");
    EXPECT_EQ(result.status, 0);
}

TEST(LogsCommand, NoticeWhenReadingStoppedBeforeTheStart) {
    TempDir dir;
    std::string content;
    // This makes 18890 bytes, far fewer than the figure in the notice. The notice appears because
    // the two wanted lines were found before the start of the file was reached; its number is the
    // limit, not the amount read.
    for (int i = 0; i < 2000; ++i) content += "line " + std::to_string(i) + "\n";
    write_file_bytes(dir / "b.log", content);
    const auto result = run_zarvoctl({"logs", "--log-file", dir / "b.log", "--tail", "2"});
    EXPECT_EQ(result.out, header(dir / "b.log", "2", "disabled") +
                              "Notice: output was bounded to the last 1048576 bytes.\nLines:\nline 1998\nline 1999\n");
    EXPECT_EQ(result.status, 0);
}

TEST(LogsCommand, Errors) {
    TempDir dir;
    // Both the path and the tail are wrong, and only the tail is reported, without a File line.
    // The tail is therefore checked before a missing file can be reported.
    auto result = run_zarvoctl({"logs", "--log-file", dir / "missing.log", "--tail", "0"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: Unable to read broker log\n\nReason: --tail must be greater than 0\n");
    EXPECT_EQ(result.status, 1);

    // A path that is not UTF-8 is shown with the replacement character.
    result = run_zarvoctl({"logs", "--log-file", dir / "b\xFF.log"});
    EXPECT_EQ(result.err, "Error: Unable to read broker log\n\nFile: " + dir.path() +
                              "/b\xEF\xBF\xBD.log\nReason: No such file or directory (os error 2)\n");
    EXPECT_EQ(result.status, 1);

    // An empty path is used as given and does not fall back to the default file, so the File line
    // ends after its space.
    result = run_zarvoctl({"logs", "--log-file", ""});
    EXPECT_EQ(result.err, "Error: Unable to read broker log\n\nFile: \nReason: No such file or directory (os error 2)\n");
    EXPECT_EQ(result.status, 1);
}

}  // namespace
