/*
 * Turns a doctor detail into a single line with marked keywords and hidden values. redact_detail
 * flattens the text, replaces the keywords with a marker, then walks the tokens between white
 * space looking for the marker, "=" and a value in a row. The same set of white-space characters
 * serves for trimming and for splitting. They are matched by their bytes, which relies on the text
 * being valid UTF-8.
 */
#include "doctor/redaction.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/console.h"

namespace zarvo {

namespace {

// Multi-byte white space as UTF-8: U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
constexpr std::array<std::string_view, 19> WIDE_SPACES = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The byte length of the white space ending `text`, or 0.
std::size_t trailing_whitespace_length(std::string_view text) {
    if (text.empty()) return 0;
    // One byte can match just the ASCII white space here, since the wide entries are two or three
    // bytes long.
    if (whitespace_length(text.substr(text.size() - 1)) == 1) return 1;
    for (const auto space : WIDE_SPACES) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

std::string_view trim(std::string_view text) {
    while (std::size_t n = whitespace_length(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_whitespace_length(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> split_at_whitespace(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0, at = 0;
    while (at < text.size()) {
        const std::size_t space = whitespace_length(text.substr(at));
        if (space == 0) {
            // Stepping by single bytes is fine inside a longer character: its continuation bytes
            // cannot begin a white-space sequence.
            ++at;
            continue;
        }
        // A run of white space leaves `start` equal to `at`, so no empty token is stored.
        if (at > start) tokens.push_back(text.substr(start, at - start));
        at += space;
        start = at;
    }
    if (at > start) tokens.push_back(text.substr(start, at - start));
    return tokens;
}

void replace_all(std::string& text, std::string_view word, std::string_view with) {
    // The search resumes after the inserted text, so a replacement is never scanned again.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + with.size())) {
        text.replace(at, word.size(), with);
    }
}

std::string mark_keywords(std::string text) {
    for (const auto word : {"password", "Password", "PASSWORD", "secret", "Secret", "SECRET"}) {
        replace_all(text, word, REDACTED_KEYWORD);
    }
    return text;
}

}  // namespace

std::size_t whitespace_length(std::string_view text) {
    if (text.empty()) return 0;
    const char first = text.front();
    if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
    for (const auto space : WIDE_SPACES) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::string flatten_detail(std::string_view detail) {
    std::string flat;
    for (bool first = true;; first = false) {
        const std::size_t end = detail.find('\n');
        // Empty lines still add their space, so "a\n\nb" becomes "a  b" here; redact_detail closes
        // such gaps when it joins the tokens again.
        if (!first) flat += ' ';
        flat += trim(detail.substr(0, end));
        if (end == std::string_view::npos) return flat;
        detail.remove_prefix(end + 1);
    }
}

std::string redact_detail(std::string_view detail) {
    // The tokens below are views into this string, so it must stay alive and unchanged during the
    // loop.
    const std::string marked = mark_keywords(flatten_detail(detail));
    std::string result;
    bool hide_next = false, after_keyword = false;
    for (const auto token : split_at_whitespace(marked)) {
        if (!result.empty()) result += ' ';
        if (hide_next) {
            result += REDACTED_VALUE;
            hide_next = after_keyword = false;
        } else if (token == "=" && after_keyword) {
            result += token;
            hide_next = true;
        } else {
            result += token;
            // A token other than "=" straight after the keyword clears the flag, so "secret is =
            // x" keeps its x, while the last token of "secret = x" is replaced.
            after_keyword = token == REDACTED_KEYWORD;
        }
    }
    return result;
}

}  // namespace zarvo
