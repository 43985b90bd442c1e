// UTF-8 checks and U+FFFD by maximal subparts.
#include <gtest/gtest.h>

#include "base/utf8.h"

using namespace zarvo;

namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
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
        EXPECT_EQ(is_valid_utf8(input), input == expected);
    }
}

TEST(PrintableText, ShowsEveryControlCharacterAsItsCodePoint) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain/topic", "plain/topic"},
        {"a\nb", "a\\x0ab"},
        {"\x1b]52;c;AAAA\x07", "\\x1b]52;c;AAAA\\x07"},  // OSC 52 reaches no clipboard
        {"tab\there\r\x7f", "tab\\x09here\\x0d\\x7f"},
        {"\xC2\x9B" "2J\xC2\x85", "\\x9b2J\\x85"},         // C1 controls: CSI, NEL
        {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},          // U+00A0 and beyond stay
        {"\xC2", R},                                  // a lone lead byte is no C1 control
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(printable_text(input), expected) << ::testing::PrintToString(input);
    }
}

}  // namespace
