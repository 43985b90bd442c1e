// sub --format: a layout is read once into parts, refused with one exact usage error, and lays out a
// message with nothing added.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/message_format.h"

using namespace zarvo;

namespace {

// Puts a complete set of required sub arguments in front of `more`, so that only `more` can decide
// the outcome. Success is folded into the text "<parsed>", which lets one table hold both accepted
// and refused command lines.
std::string sub_error(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"sub", "--user", "a", "-t", "x"};
    args.insert(args.end(), more.begin(), more.end());
    const auto parsed = parse(args);
    return parsed ? "<parsed>" : parsed.error().message();
}

// Reads `format` and renders one message without a batch bound. A format that cannot be read is
// recorded as a failure and gives an empty string, because the layout may not be dereferenced
// then; an ASSERT cannot be used in a function that returns a value.
std::string laid_out(const std::string& format, const Message& message, ArrivalTime arrival = {}) {
    const auto layout = parse_layout(format);
    EXPECT_TRUE(layout.has_value()) << format;
    if (!layout) return {};
    std::string out;
    append_layout(out, message, *layout, arrival);
    return out;
}

TEST(OutputLayout, BadFormatsAndOutputConflictsAreUsageErrors) {
    const std::string only = ": only one of --show-topic, --json, --format, --raw-payload may be given";
    // Each entry holds the arguments added to a valid sub command and the exact result. A bad
    // conversion is reported ahead of a clash, as in `--format %z -v`. In `--json --json
    // --raw-payload -v` the repeated --json is no clash, so --raw-payload is the first to conflict
    // and is the one named.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--format", ""}, "unexpected argument for sub: --format must not be empty"},
        {{"--format", "%z"}, "unexpected argument for sub: --format: unknown conversion %z"},
        {{"--format", "a %t %Y"}, "unexpected argument for sub: --format: unknown conversion %Y"},
        {{"--format", "%"}, "unexpected argument for sub: --format: a lone % at the end"},
        {{"--format", "%t\\"}, "unexpected argument for sub: --format: a lone \\ at the end"},
        {{"--format", "\\q"}, "unexpected argument for sub: --format: unknown escape \\q"},
        {{"--format", "\\r"}, "unexpected argument for sub: --format: unknown escape \\r"},
        // The offending character is shown whole, as text a terminal cannot act on.
        {{"--format", "%\xC3\xA9"}, "unexpected argument for sub: --format: unknown conversion %\xC3\xA9"},
        {{"--format", "%\xFF"}, "unexpected argument for sub: --format: unknown conversion %\xEF\xBF\xBD"},
        {{"--format", "%\x1b"}, "unexpected argument for sub: --format: unknown conversion %\\x1b"},
        {{"--format", "\\\n"}, "unexpected argument for sub: --format: unknown escape \\\\x0a"},
        {{"--format"}, "missing value for --format"},
        // A repeated --format is read as the last one typed, the one that holds.
        {{"--format", "%z", "--format", "%t"}, "<parsed>"},
        {{"--format", "%t", "--format", "%z"}, "unexpected argument for sub: --format: unknown conversion %z"},
        {{"--format", "%z", "-v"}, "unexpected argument for sub: --format: unknown conversion %z"},
        {{"-v", "--json"}, "unexpected argument for sub: --json cannot be combined with --show-topic"},
        {{"--json", "-v"}, "unexpected argument for sub: --show-topic cannot be combined with --json"},
        // The one typed second is named.
        {{"--format", "%t", "-v"}, "unexpected argument for sub: --show-topic" + only},
        {{"-v", "--format", "%t"}, "unexpected argument for sub: --format" + only},
        {{"--json", "--format", "%t"}, "unexpected argument for sub: --format" + only},
        {{"--format", "%t", "--json"}, "unexpected argument for sub: --json" + only},
        {{"--raw-payload", "--json"}, "unexpected argument for sub: --json" + only},
        {{"--json", "--raw-payload"}, "unexpected argument for sub: --raw-payload" + only},
        {{"--format", "%p", "--raw-payload"}, "unexpected argument for sub: --raw-payload" + only},
        {{"--raw-payload", "-v"}, "unexpected argument for sub: --show-topic" + only},
        {{"--json", "--json", "--raw-payload", "-v"}, "unexpected argument for sub: --raw-payload" + only},
        {{"--raw"}, "<parsed>"},
        {{"--format", "%p", "--format", "%t\\n"}, "<parsed>"},
    };
    for (const auto& [more, expected] : cases) EXPECT_EQ(sub_error(more), expected) << ::testing::PrintToString(more);

    // "<parsed>" in the table shows only that the command line was accepted. This looks at the
    // stored layout to show that the later %t won and that the bad %z before it left nothing
    // behind.
    const auto last = parse({"sub", "--user", "a", "-t", "x", "--format", "%z", "--format", "%t"});
    ASSERT_TRUE(last.has_value());
    // The output setting is a variant, so get_if gives null when another kind of output was
    // chosen; the assertion below stops the test before the pointer is used.
    const auto* layout = std::get_if<OutputLayout>(&std::get<Sub>(*last).output);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->parts, std::vector<LayoutPart>{LayoutField::Topic});
}

TEST(OutputLayout, ReadsConversionsAndEscapesOnce) {
    // Literal text that touches is joined into one part: "%%" gives a percent sign and the escape
    // gives a newline, and both end up in the single text "%\n". The list of parts therefore has
    // four entries, not five.
    const auto layout = parse_layout("%t: %p%%\\n");
    ASSERT_TRUE(layout.has_value());
    const std::vector<LayoutPart> parts = {LayoutField::Topic, LayoutText{": "}, LayoutField::Payload,
                                           LayoutText{"%\n"}};
    EXPECT_EQ(layout->parts, parts);
    EXPECT_FALSE(layout->needs_time);
    EXPECT_TRUE(parse_layout("%U")->needs_time);
    EXPECT_TRUE(parse_layout("x%I")->needs_time);
}

TEST(OutputLayout, LaysOutEachConversionExactly) {
    // The payload is three characters but four bytes, since the accented letter takes two. That is
    // why %l is expected to give 4: it counts bytes.
    const Message text{"s/a", "h\xC3\xA9!", 1, false};
    // The length is given explicitly because the payload starts with a NUL, at which a plain C
    // string would end. The byte 0xFF makes it invalid UTF-8, which decides how %p and %j show it.
    const std::string binary_payload("\0\xFF\x10", 3);
    const Message binary{"s/\x1b[2J", binary_payload, 2, true};
    // 2026-12-16T17:05:00.123456789Z
    const ArrivalTime arrival{1797440700, 123456789};
    const std::vector<std::tuple<std::string, Message, std::string>> cases = {
        {"%t", text, "s/a"},
        {"%t", binary, "s/\\x1b[2J"},
        {"%t", Message{"s/\\x1b\\", "", 0, false}, "s/\\\\x1b\\\\"},
        {"%p", text, "h\xC3\xA9!"},
        {"%p", binary, std::string("\0\xEF\xBF\xBD\x10", 5)},
        {"%x", text, "68c3a921"},
        {"%X", binary, "00FF10"},
        {"%x", Message{"t", "", 0, false}, ""},
        {"%b", text, "aMOpIQ=="},
        {"%b", binary, "AP8Q"},
        {"%l %q %r", text, "4 1 0"},
        {"%l %q %r", binary, "3 2 1"},
        {"%I", text, "2026-12-16T17:05:00.123Z"},
        {"%U", text, "1797440700.123456789"},
        {"%j", text,
         R"({"topic":"s/a","payload":"h)"
         "\xC3\xA9"
         R"(!","qos":1,"retain":false})"},
        {"%j", binary, R"({"topic":"s/\u001b[2J","payload_base64":"AP8Q","qos":2,"retain":true})"},
        {"a\\tb\\\\c\\0d%%e\\n", text, std::string("a\tb\\c\0d%e\n", 10)},
        {"plain", text, "plain"},
    };
    for (const auto& [format, message, expected] : cases) {
        EXPECT_EQ(laid_out(format, message, arrival), expected) << format;
    }
}

// Dates across the calendar's corners: the epoch, a leap day, the last millisecond of a year.
TEST(OutputLayout, IsoTimesFollowTheCalendar) {
    const Message m{"t", "", 0, false};
    // 2000 is a leap year although it is a century, and 2100 is not, so the day after 28 February
    // 2100 is 1 March. The fraction 999999999 must be cut to .999; rounding it would carry into
    // the next second.
    const std::vector<std::pair<ArrivalTime, std::string>> cases = {
        {{0, 0}, "1970-01-01T00:00:00.000Z"},
        {{951782400, 999999999}, "2000-02-29T00:00:00.999Z"},
        {{1704067199, 999000000}, "2023-12-31T23:59:59.999Z"},
        {{4107542400, 1000000}, "2100-03-01T00:00:00.001Z"},
    };
    for (const auto& [arrival, expected] : cases) EXPECT_EQ(laid_out("%I", m, arrival), expected) << arrival.seconds;
    // The nanoseconds are padded to nine digits; without the zeros, 7 ns would read as seven
    // tenths of a second.
    EXPECT_EQ(laid_out("%U", m, {5, 7}), "5.000000007");
}

// A layout that repeats a conversion is written out in pieces once the batch holds its bound: the same
// bytes, never more than the bound and one part held at once, and a flush that fails ends the rendering.
TEST(OutputLayout, ALongLayoutIsFlushedInPiecesPastTheBatchBound) {
    std::string payload;
    // Steps of 7 run through all 256 byte values, so the payload is not valid UTF-8 and includes
    // NULs and control bytes.
    for (int i = 0; i < 1000; ++i) payload += static_cast<char>(i * 7);
    const Message message{"t/\x1b", payload, 1, false};
    std::string format;
    for (int i = 0; i < 200; ++i) format += i % 3 == 0 ? "%x" : i % 3 == 1 ? "%j|" : "%t\\n";
    // The rendering without a bound is the reference that the pieces must add up to.
    const std::string whole = laid_out(format, message);
    const auto layout = parse_layout(format);
    ASSERT_TRUE(layout.has_value());

    // The batch already holds text from before this message. It has to count towards the bound and
    // come out first, unchanged.
    std::string out = "earlier\n";
    std::string written;
    std::size_t held = 0;
    // The callback takes over what has gathered and must empty `out` itself, or the batch would
    // stay over its bound. `held` records the largest size seen at a flush, and true lets the
    // rendering go on.
    const BatchBound batch{4096, [&] {
                               held = std::max(held, out.size());
                               written += out;
                               out.clear();
                               return true;
                           }};
    EXPECT_TRUE(append_layout(out, message, *layout, {}, batch));
    // The last piece may still be in `out` when append_layout returns, so the caller has to write
    // the remainder.
    EXPECT_EQ(written + out, "earlier\n" + whole);
    // The 67 uses of %x alone give 2,000 digits each, 134,000 bytes in all, so most of the output
    // must have gone through the callback.
    EXPECT_GT(written.size(), 100 * 1024u);
    // The largest part, the JSON object, is about 5.5 KB.
    EXPECT_LT(std::max(held, out.size()), 4096u + 6000u);

    out.clear();
    int flushes = 0;
    const BatchBound failing{4096, [&] {
                                 ++flushes;
                                 return false;
                             }};
    EXPECT_FALSE(append_layout(out, message, *layout, {}, failing));
    // One call shows that a failed flush is not tried again and that no later part reaches the
    // callback.
    EXPECT_EQ(flushes, 1);
    // This callback leaves `out` full, so a rendering that carried on would have grown it past
    // 134,000 bytes; the small size shows that it stopped.
    EXPECT_LT(out.size(), 4096u + 6000u);
}

}  // namespace
