// Files: OS error texts, whole-file reads within a limit, private directories and whole-file replacement.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "base/files.h"
#include "base/os_error.h"
#include "test_support.h"

using namespace zarvo;

namespace {

// Calls the file helpers directly, without the zarvoctl binary, and checks both their results and
// the exact wording of their errors. Failed calls return an error whose message ends in the
// os_error_text form, the system's description followed by its number. Fifos, directories and
// devices stand beside regular files because they fail or end in different ways.
TEST(OsErrorText, DescriptionThenCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(ReadUtf8File, ReportsOsErrorsAndInvalidText) {
    TempDir dir;
    write_file_bytes(dir / "ok", "a = 1\n");
    write_file_bytes(dir / "bad", "a = \"\xFF\"\n");
    EXPECT_EQ(*read_utf8_file(dir / "ok", 1024), "a = 1\n");
    EXPECT_EQ(read_utf8_file(dir / "bad", 1024).error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_utf8_file(dir / "missing", 1024).error().message(), "No such file or directory (os error 2)");
    // Linux lets a directory be opened for reading and refuses only the read itself, so errors
    // after a successful open must be reported too.
    EXPECT_EQ(read_utf8_file(dir.path(), 1024).error().message(), "Is a directory (os error 21)");
}

TEST(ReadFile, StopsOneBytePastItsLimit) {
    TempDir dir;
    write_file_bytes(dir / "at", std::string(1024 * 1024, 'a'));
    write_file_bytes(dir / "past", std::string(1024 * 1024 + 1, 'a'));
    EXPECT_EQ(read_file(dir / "at", 1024 * 1024)->size(), 1024u * 1024u);
    EXPECT_EQ(read_file(dir / "past", 1024 * 1024).error().message(), "file is larger than the 1 MiB limit");
    // /dev/zero reports no useful size and never ends, so the limit has to be enforced while
    // reading.
    EXPECT_EQ(read_utf8_file("/dev/zero", 16 * 1024 * 1024).error().message(), "file is larger than the 16 MiB limit");
    // 1000 is no whole number of MiB, so the message falls back to bytes, where 1048576 gives "1
    // MiB".
    EXPECT_EQ(read_file(dir / "at", 1000).error().message(), "file is larger than the 1000 byte limit");
}

TEST(ReadFile, AFifoWithoutAWriterReadsAsEmpty) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto content = read_file(dir / "fifo", 1024);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "");
}

TEST(PrivateFiles, FailuresNameThePathAndTheSystemError) {
    TempDir root;
    write_file_bytes(root / "file", "");
    EXPECT_EQ(create_private_dir(root / "file").error().message(),
              "failed to write " + (root / "file") + ": File exists (os error 17)");
    // The message names the whole path asked for, though the obstacle is its parent "file", a
    // regular file.
    EXPECT_EQ(create_private_dir(root / "file/a/b").error().message(),
              "failed to write " + (root / "file/a/b") + ": Not a directory (os error 20)");
    EXPECT_EQ(replace_file(root.path(), "x", FileAccess::OwnerOnly).error().message(),
              "failed to write " + root.path() + ": Is a directory (os error 21)");
    EXPECT_EQ(replace_file(root / "missing/f", "x", FileAccess::Default).error().message(),
              "failed to write " + (root / "missing/f") + ": No such file or directory (os error 2)");
    // The stray byte FF shows up as U+FFFD, which keeps the message valid UTF-8 whatever the path
    // holds.
    EXPECT_EQ(replace_file(root / "bad\xFF/f", "x", FileAccess::Default).error().message(),
              "failed to write " + (root / "bad\xEF\xBF\xBD/f") + ": No such file or directory (os error 2)");
}

TEST(PrivateFiles, MakesMissingParentsAndNarrowsOnlyTheDirectoryItself) {
    TempDir root;
    ASSERT_TRUE(create_private_dir(root / "a/b/c"));
    EXPECT_EQ(file_mode(root / "a/b/c"), 0700u);
    EXPECT_NE(file_mode(root / "a/b"), 0700u);
    // Opens the existing directory to everyone (0777). The second call must accept it, unlike the
    // regular file that gives "File exists", and bring it back to 0700.
    std::filesystem::permissions(root / "a/b/c", std::filesystem::perms::all);
    ASSERT_TRUE(create_private_dir(root / "a/b/c"));
    EXPECT_EQ(file_mode(root / "a/b/c"), 0700u);
}

}  // namespace
