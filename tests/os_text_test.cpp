// Shared texts: OS errors with their code, whole-file reads, and U+FFFD by maximal subparts.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "base/os_text.h"
#include "test_support.h"

namespace {

// One R in an expected text stands for one replaced subpart, so the number of Rs shows where
// decoding resumes after a bad byte.
const std::string R = "\xEF\xBF\xBD";

TEST(OsErrorText, DescriptionThenCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
    // In "\xF0\x9F\x98\x41\xC3" the first three bytes begin a four-byte character that 41 cannot
    // continue, so they give one R, the A is kept and the lone C3 gives a second R. Literals are
    // split after some escapes because a hex escape would otherwise swallow following letters such
    // as "cd".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},
        {"\xFF\x41", R + "A"},
        {"\x80\xBF", R + R},
        {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
        {"\xE0\x80\x80", R + R + R},          // E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},          // surrogates
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xE2\x80", R},                      // truncated sequence is one subpart
        {"\xF0\x9F\x98", R},
        {"\xE2\x80\x41", R + "A"},
        {"\xF0\x9F\x98\x41\xC3", R + "A" + R},
        {"\xF5\x80", R + R},
        {"", ""},
        {"ab\xFF" "cd\xC3\xA9\xE2\x80", "ab" + R + "cd\xC3\xA9" + R},  // valid runs around each subpart
        // Long ASCII runs, with the odd byte before, inside and after an eight-byte block.
        {"0123456789abcdefg\xFF" "0123456\xC3\xA9" "01234567", "0123456789abcdefg" + R + "0123456\xC3\xA9" "01234567"},
        {"01234567\x80" "01234567", "01234567" + R + "01234567"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(lossy_utf8(input), expected) << ::testing::PrintToString(input);
        // The same table checks the validator: a text is valid exactly when the lossy conversion
        // leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(input), input == expected);
    }
}

TEST(ReadUtf8File, ReportsOsErrorsAndInvalidText) {
    TempDir dir;
    write_file_bytes(dir / "ok", "a = 1\n");
    write_file_bytes(dir / "bad", "a = \"\xFF\"\n");
    EXPECT_EQ(*read_utf8_file(dir / "ok", 1024), "a = 1\n");
    EXPECT_EQ(read_utf8_file(dir / "bad", 1024).error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_utf8_file(dir / "missing", 1024).error().message(), "No such file or directory (os error 2)");
    // Linux lets a directory be opened read-only and fails the read itself, so an error check on
    // the open alone would miss this case.
    EXPECT_EQ(read_utf8_file(dir.path(), 1024).error().message(), "Is a directory (os error 21)");
}

TEST(ReadFile, StopsOneBytePastItsLimit) {
    TempDir dir;
    write_file_bytes(dir / "at", std::string(1024 * 1024, 'a'));
    write_file_bytes(dir / "past", std::string(1024 * 1024 + 1, 'a'));
    EXPECT_EQ(read_file(dir / "at", 1024 * 1024)->size(), 1024u * 1024u);
    EXPECT_EQ(read_file(dir / "past", 1024 * 1024).error().message(), "file is larger than the 1 MiB limit");
    // /dev/zero has no end and no useful size, so the limit has to act on the bytes read; without
    // it this call would not return.
    EXPECT_EQ(read_utf8_file("/dev/zero", 16 * 1024 * 1024).error().message(), "file is larger than the 16 MiB limit");
    // A limit that is no whole number of MiB is printed in bytes.
    EXPECT_EQ(read_file(dir / "at", 1000).error().message(), "file is larger than the 1000 byte limit");
}

TEST(ReadFile, AFifoWithoutAWriterReadsAsEmpty) {
    TempDir dir;
    // A plain blocking open of a FIFO for reading waits until a writer appears, so a reader that
    // opened it that way would hang here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto content = read_file(dir / "fifo", 1024);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "");
}

}  // namespace
