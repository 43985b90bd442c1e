// The TOML reader adapter: the error layout, where the error points, and the reduced form for secret files.
#include <gtest/gtest.h>

#include "toml/toml_reader.h"

using namespace zarvo;

namespace {

// Feeds short TOML texts, most of them malformed, to parse_toml and compares the outcome with
// exact strings, offsets and line numbers. Most failures pass through parse_error, which fails the
// test if the text parses after all and then returns an empty error, so the caller's checks can
// still run. The expected strings include the parser's own wording, so a change there breaks them
// even when the layout still holds.
TomlError parse_error(std::string_view text) {
    auto parsed = parse_toml(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    return parsed ? TomlError{} : parsed.error();
}

TEST(ParseToml, GivesTheRootTable) {
    const auto parsed = parse_toml("[server]\nhost = \"h\"\n");
    ASSERT_TRUE(parsed.has_value());
    const auto server = parsed->root().get("server");
    ASSERT_TRUE(server && server->as_table());
    const auto host = server->as_table()->get("host");
    ASSERT_TRUE(host && host->as_string());
    EXPECT_EQ(*host->as_string(), "h");
    // An accessor of the wrong type gives nothing instead of converting, and so does a missing
    // key.
    EXPECT_FALSE(host->as_integer());
    EXPECT_FALSE(parsed->root().get("missing"));
}

// The reader's whitespace table has holes that it marked unreachable; under the sanitizers a hit aborts.
TEST(ParseToml, NonAsciiWhereWhitespaceMayStandIsNoWhitespace) {
    // These are U+00E9, U+0104, U+3001 and U+FF01; U+3001 differs from the ideographic space
    // U+3000 only in its last byte.
    for (const std::string lead : {"\xC3\xA9", "\xC4\x84", "\xE3\x80\x81", "\xEF\xBC\x81"}) {
        // Ahead of a key the message must quote the whole character; after the equals sign only
        // the refusal is checked.
        EXPECT_EQ(parse_error(lead + " = 1\n").reason,
                  "Error while parsing root table: expected keys, tables, whitespace or comments, saw '" + lead + "'");
        EXPECT_FALSE(parse_toml("a =" + lead + " 1\n").has_value()) << lead;
    }
    // U+00A0 is in the table: whitespace, though not the kind TOML allows.
    EXPECT_EQ(parse_error("\xC2\xA0" "b = 2\n").reason,
              "Error while parsing root table: expected space or tab, saw '\\u00A0'");
}

TEST(TomlError, FullLayoutQuotesTheLineAndMarksTheColumn) {
    // The caret stands behind the gutter, one space and column minus one more: column 5 gives five
    // spaces after the bar.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a = 1\nb = 2\nc = = 3\n",
         "TOML parse error at line 3, column 5\n"
         "  |\n"
         "3 | c = = 3\n"
         "  |     ^\n"
         "Error while parsing value: could not determine value type\n"},
        // The gutter grows with the line number.
        {std::string(11, '\n') + "x = = 1\n",
         "TOML parse error at line 12, column 5\n"
         "   |\n"
         "12 | x = = 1\n"
         "   |     ^\n"
         "Error while parsing value: could not determine value type\n"},
        // Columns count characters, not bytes.
        {"a = \"\xC3\xA9\xC3\xA9\" x\n",
         "TOML parse error at line 1, column 10\n"
         "  |\n"
         "1 | a = \"\xC3\xA9\xC3\xA9\" x\n"
         "  |          ^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
        // A carriage return before the line feed is not part of the quoted line.
        {"a = 1\r\nb = = \r\n",
         "TOML parse error at line 2, column 5\n"
         "  |\n"
         "2 | b = = \n"
         "  |     ^\n"
         "Error while parsing value: could not determine value type\n"},
        // The reader may point past the end of the line; the caret follows it.
        {"a = \"\n",
         "TOML parse error at line 1, column 7\n"
         "  |\n"
         "1 | a = \"\n"
         "  |       ^\n"
         "Error while parsing string: encountered end-of-file\n"},
        // Input quoted in the message stays on one line.
        {"a = tru\n",
         "TOML parse error at line 1, column 8\n"
         "  |\n"
         "1 | a = tru\n"
         "  |        ^\n"
         "Error while parsing boolean: expected 'true', saw 'tru\\n'\n"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_error(text).message(), expected) << text;
}

TEST(TomlError, RangeStartsAtTheOffendingByte) {
    // Text, zero-based byte offset, one-based line. In the third case x is the tenth character but
    // sits at offset 11, because the two accented letters take two bytes each.
    const std::vector<std::tuple<std::string, std::size_t, std::size_t>> cases = {
        {"c = = 3\n", 4, 1},
        {"a = 1\nb = 2\nc = = 3\n", 16, 3},
        {"a = \"\xC3\xA9\xC3\xA9\" x\n", 11, 1},
        {"a = \"\n", 5, 1},  // past the line end: held at the line feed, still line 1
        {"=", 0, 1},
    };
    for (const auto& [text, start, line] : cases) {
        const TomlError error = parse_error(text);
        ASSERT_TRUE(error.offset.has_value()) << text;
        EXPECT_EQ(*error.offset, start) << text;
        EXPECT_EQ(line_at_offset(text, *error.offset), line) << text;
        EXPECT_EQ(error.location->line, line) << text;
    }
}

TEST(TomlError, WithoutPositionTheMessageAlone) {
    EXPECT_EQ((TomlError{"bad value", std::nullopt, std::nullopt}).message(), "bad value\n");
    EXPECT_EQ((TomlError{"bad 'x'", std::nullopt, std::nullopt}).reduced_message(), "bad [redacted]\n");
}

TEST(TomlError, ReducedFormShowsNoInput) {
    // The position stays, the quoted line and caret go, and the reason is cut at its first single
    // quote. A bad boolean therefore loses even the expected 'true', while a reason that quotes
    // nothing, as for the unclosed string, stays whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"token = \"s3cr3t",
         "TOML parse error at line 1, column 16\nError while parsing string: encountered end-of-file\n"},
        {"token = tru3s3cr3t\n",
         "TOML parse error at line 1, column 12\nError while parsing boolean: expected [redacted]\n"},
        {"token = 123456789012345678901234\n",
         "TOML parse error at line 1, column 33\nError while parsing decimal integer: [redacted]\n"},
        {"token = 2024-13-01\n",
         "TOML parse error at line 1, column 16\nError while parsing date: expected month between 1 and 12 "
         "(inclusive), saw [redacted]\n"},
        {"token = \"s3\\qcr3t\"\n", "TOML parse error at line 1, column 13\nError while parsing string: unknown "
                                    "escape sequence [redacted]\n"},
        {"s3cr3t = 1\ns3cr3t = 2\n",
         "TOML parse error at line 2, column 10\nError while parsing key-value pair: cannot redefine existing "
         "integer [redacted]\n"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string reduced = parse_error(text).reduced_message();
        EXPECT_EQ(reduced, expected) << text;
        // Searches for fragments of s3cr3t and of the long number, since part of a value would be
        // a leak too.
        EXPECT_EQ(reduced.find("3c"), std::string::npos) << reduced;
        EXPECT_EQ(reduced.find("123"), std::string::npos) << reduced;
    }
}

TEST(LineAtOffset, CountsLineFeedsBeforeTheOffset) {
    const std::vector<std::tuple<std::string, std::size_t, std::size_t>> cases = {
        {"", 0, 1}, {"a\nb", 1, 1}, {"a\nb", 2, 2}, {"a\n", 99, 2}, {"\n\n\n", 3, 4},
    };
    for (const auto& [text, offset, line] : cases) EXPECT_EQ(line_at_offset(text, offset), line) << offset;
}

}  // namespace
