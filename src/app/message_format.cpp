/*
 * Formats a received message as bytes appended to the caller's string. append_output chooses by
 * the kind of output: a fixed line format, the raw payload, or a layout whose parts are appended
 * in order. Bytes that are not UTF-8 are converted in plain text, become base64 as a JSON payload
 * and pass unchanged in raw output. Several helpers first resize the string to the exact final
 * length and then write through a pointer, so the computed length and the bytes written must
 * agree.
 */
#include "app/message_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/utf8.h"

namespace {

// For each byte, the character after the backslash that escapes it, 'u' for \u00xx, or 0 to copy it.
constexpr std::array<char, 256> JSON_ESCAPES = [] {
    std::array<char, 256> table{};
    // Marks the whole control range first; the short escapes below then replace some of these
    // entries, so they have to come after.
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

// Multiplying ONES by a byte repeats it in all eight positions: 0x22 gives 0x2222222222222222.
constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
constexpr std::uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7F;

// Eight bytes, the first in the low byte whatever the machine's byte order.
std::uint64_t load_word(const char* from) {
    std::uint64_t word = 0;
    // memcpy works at any alignment; the caller must have eight readable bytes at `from`.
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
        // A byte of diff is zero exactly where the word matches. Adding 0x7F to its low seven bits
        // sets the high bit unless they are all zero: 0x00 gives 0x7F and is marked, 0x01 gives
        // 0x80 and is not. Or-ing diff back in rules out bytes that differ only in the high bit.
        const std::uint64_t diff = word ^ (ONES * byte);
        return ~(((diff & LOW_BITS) + LOW_BITS) | diff) & HIGH_BITS;
    };
    // Adds 0x60 to the low seven bits: 0x1F becomes 0x7F, high bit clear, and 0x20 becomes 0x80,
    // high bit set. The largest sum is 0xDF, so nothing carries.
    const std::uint64_t at_least_space = (word & LOW_BITS) + ONES * (0x80 - 0x20);
    return (~(at_least_space | word) & HIGH_BITS) | equal('"') | equal('\\') | equal(0x7F);
}

// The mark of byte i is bit 8 * i + 7, so bit 23 gives index 2. The mask must not be zero, which
// would give 8.
std::size_t byte_index(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }

// The exact length append_json_escaped will write: a letter, a quote and a 0x01 byte make 3 + 1 +
// 5 = 9.
std::size_t escaped_length(std::string_view text) {
    std::size_t length = text.size();
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        // `mask & (mask - 1)` clears the lowest mark, so the loop runs once per escaped byte and
        // not at all for a plain word.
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
    // The full store touches eight bytes even when fewer count, so near the end of the resized
    // string the byte loop takes over to stay inside it.
    if (line_end - to >= 8) {
        // The shift drops the bytes before `first`, so that byte `first` lands at `to`.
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
    // An escape adds at least one byte, so equal lengths mean there is nothing to escape.
    if (length == text.size()) {
        out.append(text);
        return;
    }
    const std::size_t start = out.size();
    // The resize may move the buffer, so `to` is taken after it, and `text` must not point into
    // `out`.
    out.resize(start + length);
    char* to = out.data() + start;
    const char* const line_end = to + length;
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        const std::uint64_t word = load_word(text.data() + at);
        std::size_t first = 0;
        // One more round runs after the last mark, with an empty mask, to copy the rest of the
        // word. For ab"cdefg the first round copies ab and writes \", then the second copies cdefg
        // from index 3.
        for (std::uint64_t mask = escape_mask(word);; mask &= mask - 1) {
            const std::size_t stop = mask == 0 ? sizeof word : byte_index(mask);
            // There is nothing to copy between adjacent escapes, or after one in the last byte;
            // there `first` is 8, and copy_from_word would shift by 64, which is undefined.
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
    // 0xC2 is the UTF-8 lead byte of U+0080 to U+00BF, which include the C1 control characters.
    // Harmless characters in that range, such as the no-break space, take the slower path too.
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

// Ends without a newline, so a layout can place the object inside a line; append_message_line adds
// its own.
void append_json_object(std::string& out, const zarvo::mqtt::Message& message) {
    out += R"({"topic":")";
    append_json_text(out, message.topic);
    // The key tells the reader which form follows, so a binary payload can be recovered exactly.
    // An invalid topic has no such form and is converted with loss.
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
}

template <class Number>
void append_number(std::string& out, Number number) {
    // Enough for a 64-bit value, at most 20 characters with its sign. to_chars writes no
    // terminator, so the returned pointer marks the end.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    out.append(digits.data(), written.ptr);
}

void append_hex(std::string& out, std::string_view bytes, std::string_view digits) {
    const std::size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* to = out.data() + start;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        *to++ = digits[byte >> 4];
        *to++ = digits[byte & 0xF];
    }
}

// `width` decimal digits of `value`, zeros in front.
char* put_digits(char* to, std::uint64_t value, int width) {
    // Fills from the right, and digits beyond `width` are lost from the front: 12345 at width 4
    // gives 2345.
    for (int at = width - 1; at >= 0; --at) {
        to[at] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return to + width;
}

// The proleptic Gregorian date of a day counted from 1970-01-01 (H. Hinnant's civil_from_days): no time
// zone, no lock, no call into the C library per message.
struct Date {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
Date date_of(std::int64_t days) {
    // Counts from 0000-03-01 instead, so that the leap day falls at the end of a year. Day 0
    // becomes 719468: era 4, day 135080 of it, year 369, day 306 of that year, shifted month 10,
    // which gives 1970-01-01.
    days += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
    // adjusted first to round down and keep day_of_era from going negative.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0; five of them from March on span 153 days.
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February belong to the shifted year that began the March before, hence the added
    // one.
    return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

// 2026-12-16T17:05:00.123Z
void append_iso_time(std::string& out, ArrivalTime time) {
    constexpr std::int64_t DAY = 86400;
    // Rounds down for times before 1970 as well: second -1 gives day -1 and second 86399, the last
    // of 1969-12-31.
    const std::int64_t days = time.seconds >= 0 ? time.seconds / DAY : (time.seconds - DAY + 1) / DAY;
    const auto second_of_day = static_cast<std::uint64_t>(time.seconds - days * DAY);
    const Date date = date_of(days);
    const std::size_t start = out.size();
    out.resize(start + 24);
    char* to = out.data() + start;
    // The clamp keeps the year within the four digits that put_digits can show.
    to = put_digits(to, static_cast<std::uint64_t>(std::clamp<std::int64_t>(date.year, 0, 9999)), 4);
    *to++ = '-';
    to = put_digits(to, date.month, 2);
    *to++ = '-';
    to = put_digits(to, date.day, 2);
    *to++ = 'T';
    to = put_digits(to, second_of_day / 3600, 2);
    *to++ = ':';
    to = put_digits(to, second_of_day / 60 % 60, 2);
    *to++ = ':';
    to = put_digits(to, second_of_day % 60, 2);
    *to++ = '.';
    // Milliseconds are cut, not rounded, so 999999999 nanoseconds give 999 and never spill into
    // the next second.
    to = put_digits(to, time.nanoseconds / 1000000, 3);
    *to = 'Z';
}

// 1765904700.123456789
void append_unix_time(std::string& out, ArrivalTime time) {
    append_number(out, time.seconds);
    const std::size_t start = out.size();
    // Room for the point and nine digits; the zeros in front matter, as 5 nanoseconds must read
    // .000000005.
    out.resize(start + 10);
    out[start] = '.';
    put_digits(out.data() + start + 1, time.nanoseconds, 9);
}

// Topic and Payload go through text conversion, while the hex, base64 and length fields use the
// payload's original bytes; the length is in bytes, not characters.
void append_field(std::string& out, const Message& message, LayoutField field, ArrivalTime arrival) {
    switch (field) {
        case LayoutField::Topic: append_topic_text(out, message.topic); return;
        case LayoutField::Payload: append_text(out, message.payload); return;
        case LayoutField::HexLower: append_hex(out, message.payload, HEX_DIGITS); return;
        case LayoutField::HexUpper: append_hex(out, message.payload, "0123456789ABCDEF"); return;
        case LayoutField::Base64: append_base64(out, message.payload); return;
        case LayoutField::Length: append_number(out, message.payload.size()); return;
        case LayoutField::Qos: append_number(out, message.qos); return;
        case LayoutField::Retain: out += message.retain ? '1' : '0'; return;
        case LayoutField::IsoTime: append_iso_time(out, arrival); return;
        case LayoutField::UnixTime: append_unix_time(out, arrival); return;
        case LayoutField::Json: append_json_object(out, message); return;
    }
}

}  // namespace

void append_message_line(std::string& out, const zarvo::mqtt::Message& message, MessageFormat format) {
    switch (format) {
        case MessageFormat::Payload:
            // Newlines inside the payload are kept, so one message can span several lines here;
            // the JSON format escapes them and stays on one.
            append_text(out, message.payload);
            out += '\n';
            return;
        case MessageFormat::ShowTopic:
            append_topic_text(out, message.topic);
            out += ' ';
            append_text(out, message.payload);
            out += '\n';
            return;
        case MessageFormat::Json:
            append_json_object(out, message);
            out += '\n';
            return;
    }
}

void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    // Four characters for three bytes, rounded up to a whole group: 4 bytes give 6 / 3 * 4 = 8.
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
    // One leftover byte gives two characters and two '=', two give three and one '=': the single
    // byte M becomes TQ==. The missing bytes count as zero bits.
    const std::uint32_t group = std::uint32_t{from[0]} << 16 | (left == 2 ? std::uint32_t{from[1]} << 8 : 0);
    *to++ = BASE64_ALPHABET[group >> 18];
    *to++ = BASE64_ALPHABET[group >> 12 & 0x3F];
    *to++ = left == 2 ? BASE64_ALPHABET[group >> 6 & 0x3F] : '=';
    *to = '=';
}

ArrivalTime arrival_now() {
    // This is wall-clock time, so it can step backwards when the system clock is set.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

void append_layout(std::string& out, const Message& message, const OutputLayout& layout, ArrivalTime arrival) {
    // No line end is added after the last part; a layout that wants one must contain it.
    for (const LayoutPart& part : layout.parts) {
        if (const auto* text = std::get_if<LayoutText>(&part)) {
            out += text->text;
        } else {
            append_field(out, message, std::get<LayoutField>(part), arrival);
        }
    }
}

void append_output(std::string& out, const Message& message, const SubOutput& output) {
    // One overload per kind of output, so std::visit stops compiling if an alternative has none
    // that accepts it.
    struct Append {
        std::string& out;
        const Message& message;
        void operator()(PayloadLines) const { append_message_line(out, message, MessageFormat::Payload); }
        void operator()(TopicLines) const { append_message_line(out, message, MessageFormat::ShowTopic); }
        void operator()(JsonLines) const { append_message_line(out, message, MessageFormat::Json); }
        void operator()(RawPayload) const { out.append(message.payload); }
        void operator()(const OutputLayout& layout) const {
            // The clock is read once per message, so two time fields in a layout agree. When
            // needs_time is false they would show 1970-01-01, so the flag must be set for a layout
            // with IsoTime or UnixTime.
            append_layout(out, message, layout, layout.needs_time ? arrival_now() : ArrivalTime{});
        }
    };
    std::visit(Append{out, message}, output);
}
