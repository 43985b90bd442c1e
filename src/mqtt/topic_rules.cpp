/*
 * Checks MQTT topics and filters level by level, and finds the first control or noncharacter code
 * point in a text. The functions share no state. The filter check looks at wildcard placement
 * only; NUL and UTF-8 are left to the topic text check, which in turn accepts wildcards.
 */
#include "mqtt/topic_rules.h"

#include <algorithm>

#include "base/utf8.h"

namespace zarvo::mqtt {

// A plain scan: find_first_of asks memchr about the set once for every byte, and every received topic
// passes here.
bool has_wildcard(std::string_view topic) {
    return std::any_of(topic.begin(), topic.end(), [](char c) { return c == '+' || c == '#'; });
}

bool is_valid_filter(std::string_view filter) {
    if (filter.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        // With no slash left, npos is clamped to the size, which marks the last level. "a/" thus
        // ends in an empty level, which passes.
        const std::size_t end = std::min(filter.find('/', start), filter.size());
        const std::string_view level = filter.substr(start, end - start);
        if (has_wildcard(level) && level != "+" && level != "#") return false;
        if (level == "#" && end != filter.size()) return false;
        if (end == filter.size()) return true;
        start = end + 1;
    }
}

bool is_topic_text(std::string_view topic) {
    return !topic.empty() && topic.find('\0') == std::string_view::npos && is_valid_utf8(topic);
}

namespace {

bool is_discouraged(char32_t point) {
    const bool control = point <= 0x1F || (point >= 0x7F && point <= 0x9F);
    // The mask ignores the plane, so 0x1FFFE matches like 0xFFFE.
    const bool noncharacter = (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE;
    return control || noncharacter;
}

}  // namespace

std::optional<char32_t> discouraged_code_point(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // A stray continuation byte starts no code point.
        if (lead >= 0x80 && lead < 0xC0) {
            ++i;
            continue;
        }
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // A sequence cut short by the end of the text is not reported.
        if (i + length > text.size()) break;
        // For length 2 the mask is 0x1F: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (is_discouraged(point)) return point;
        i += length;
    }
    return std::nullopt;
}

}  // namespace zarvo::mqtt
