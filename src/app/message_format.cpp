#include "app/message_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace {

// For each byte, the character after the backslash that escapes it, 'u' for \u00xx, or 0 to copy it.
constexpr std::array<char, 256> JSON_ESCAPES = [] {
    std::array<char, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    table[0x7F] = 'u';
    return table;
}();

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// How many bytes each byte adds once escaped.
constexpr std::array<std::uint8_t, 256> JSON_EXTRA_LENGTH = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        if (JSON_ESCAPES[byte] != 0) table[byte] = JSON_ESCAPES[byte] == 'u' ? 5 : 1;
    }
    return table;
}();

constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
constexpr std::uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7F;

// Eight bytes, the first in the low byte whatever the machine's byte order.
std::uint64_t load_word(const char* from) {
    std::uint64_t word = 0;
    std::memcpy(&word, from, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

void store_word(char* to, std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::memcpy(to, &word, sizeof word);
}

// The high bit of each byte of `word` that is escaped: below 0x20, '"', '\\' or DEL. Each sum stays within
// its byte, so no carry marks a neighbour, and a byte of 0x80 or above never counts.
std::uint64_t escape_mask(std::uint64_t word) {
    const auto equal = [word](unsigned char byte) {
        const std::uint64_t diff = word ^ (ONES * byte);
        return ~(((diff & LOW_BITS) + LOW_BITS) | diff) & HIGH_BITS;
    };
    const std::uint64_t at_least_space = (word & LOW_BITS) + ONES * (0x80 - 0x20);
    return (~(at_least_space | word) & HIGH_BITS) | equal('"') | equal('\\') | equal(0x7F);
}

std::size_t byte_index(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }

std::size_t escaped_length(std::string_view text) {
    std::size_t length = text.size();
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        for (std::uint64_t mask = escape_mask(load_word(text.data() + at)); mask != 0; mask &= mask - 1) {
            length += JSON_EXTRA_LENGTH[static_cast<unsigned char>(text[at + byte_index(mask)])];
        }
    }
    for (; at < text.size(); ++at) length += JSON_EXTRA_LENGTH[static_cast<unsigned char>(text[at])];
    return length;
}

char* write_escaped(char* to, unsigned char byte) {
    const char escape = JSON_ESCAPES[byte];
    *to++ = '\\';
    *to++ = escape;
    if (escape != 'u') return to;
    *to++ = '0';
    *to++ = '0';
    *to++ = HEX_DIGITS[byte >> 4];
    *to++ = HEX_DIGITS[byte & 0xF];
    return to;
}

// Copies the bytes of `word` from `first` up to `stop` (both byte indexes, first < stop <= 8). Where the
// line has room, all eight go at once: the ones past `stop` are overwritten by what follows.
char* copy_from_word(char* to, const char* line_end, std::uint64_t word, std::size_t first, std::size_t stop) {
    if (line_end - to >= 8) {
        store_word(to, word >> (8 * first));
        return to + (stop - first);
    }
    for (std::size_t at = first; at < stop; ++at) *to++ = static_cast<char>(word >> (8 * at));
    return to;
}

// Measures first and then writes in place, eight bytes at a time between escapes: appended piece by
// piece, each escape cost a capacity check and a call, and a JSON document is mostly escapes.
void append_json_escaped(std::string& out, std::string_view text) {
    const std::size_t length = escaped_length(text);
    if (length == text.size()) {
        out.append(text);
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + length);
    char* to = out.data() + start;
    const char* const line_end = to + length;
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        const std::uint64_t word = load_word(text.data() + at);
        std::size_t first = 0;
        for (std::uint64_t mask = escape_mask(word);; mask &= mask - 1) {
            const std::size_t stop = mask == 0 ? sizeof word : byte_index(mask);
            if (stop > first) to = copy_from_word(to, line_end, word, first, stop);
            if (mask == 0) break;
            to = write_escaped(to, static_cast<unsigned char>(word >> (8 * stop)));
            first = stop + 1;
        }
    }
    for (; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (JSON_ESCAPES[byte] == 0) {
            *to++ = static_cast<char>(byte);
        } else {
            to = write_escaped(to, byte);
        }
    }
}

void append_text(std::string& out, std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        out.append(bytes);
    } else {
        out.append(lossy_utf8(bytes));
    }
}

// A topic meant for a terminal: a broker's control characters must not end the line or reach the
// terminal as a sequence. Topics are short, so a byte loop finds the rare one that needs escaping.
void append_topic_text(std::string& out, std::string_view topic) {
    const bool plain = std::none_of(topic.begin(), topic.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || byte == 0xC2;
    });
    if (plain && is_valid_utf8(topic)) {
        out.append(topic);
    } else {
        out.append(printable_text(topic));
    }
}

void append_json_text(std::string& out, std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        append_json_escaped(out, bytes);
    } else {
        append_json_escaped(out, lossy_utf8(bytes));
    }
}

void append_json_line(std::string& out, const zarvo::mqtt::Message& message) {
    out += R"({"topic":")";
    append_json_text(out, message.topic);
    if (is_valid_utf8(message.payload)) {
        out += R"(","payload":")";
        append_json_escaped(out, message.payload);
    } else {
        out += R"(","payload_base64":")";
        append_base64(out, message.payload);
    }
    out += R"(","qos":)";
    std::array<char, 4> qos{};
    const auto written = std::to_chars(qos.data(), qos.data() + qos.size(), message.qos);
    out.append(qos.data(), written.ptr);
    out += message.retain ? R"(,"retain":true})" : R"(,"retain":false})";
    out += '\n';
}

}  // namespace

void append_message_line(std::string& out, const zarvo::mqtt::Message& message, MessageFormat format) {
    switch (format) {
        case MessageFormat::Payload:
            append_text(out, message.payload);
            out += '\n';
            return;
        case MessageFormat::ShowTopic:
            append_topic_text(out, message.topic);
            out += ' ';
            append_text(out, message.payload);
            out += '\n';
            return;
        case MessageFormat::Json: append_json_line(out, message); return;
    }
}

void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* to = out.data() + start;
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    for (; left >= 3; left -= 3, from += 3) {
        const std::uint32_t group = std::uint32_t{from[0]} << 16 | std::uint32_t{from[1]} << 8 | from[2];
        *to++ = BASE64_ALPHABET[group >> 18];
        *to++ = BASE64_ALPHABET[group >> 12 & 0x3F];
        *to++ = BASE64_ALPHABET[group >> 6 & 0x3F];
        *to++ = BASE64_ALPHABET[group & 0x3F];
    }
    if (left == 0) return;
    const std::uint32_t group = std::uint32_t{from[0]} << 16 | (left == 2 ? std::uint32_t{from[1]} << 8 : 0);
    *to++ = BASE64_ALPHABET[group >> 18];
    *to++ = BASE64_ALPHABET[group >> 12 & 0x3F];
    *to++ = left == 2 ? BASE64_ALPHABET[group >> 6 & 0x3F] : '=';
    *to = '=';
}
