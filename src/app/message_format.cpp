#include "app/message_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/utf8.h"

namespace zarvo {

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

// The high bit of each byte of `word` that is escaped: below 0x20, '"', '\\' or DEL, and the lead bytes
// C2 and E2 that may begin a character escaped whole (wide_escape). Each sum stays within its byte, so no
// carry marks a neighbour.
std::uint64_t escape_mask(std::uint64_t word) {
    const auto equal = [word](unsigned char byte) {
        const std::uint64_t diff = word ^ (ONES * byte);
        return ~(((diff & LOW_BITS) + LOW_BITS) | diff) & HIGH_BITS;
    };
    const std::uint64_t at_least_space = (word & LOW_BITS) + ONES * (0x80 - 0x20);
    std::uint64_t mask = (~(at_least_space | word) & HIGH_BITS) | equal('"') | equal('\\') | equal(0x7F);
    // Most words are ASCII and skip the two tests.
    if ((word & HIGH_BITS) != 0) mask |= equal(0xC2) | equal(0xE2);
    return mask;
}

// The mark of byte i is bit 8 * i + 7, so bit 23 gives index 2. The mask must not be zero, which
// would give 8.
std::size_t byte_index(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }

// A character beyond ASCII escaped as \uXXXX: a C1 control (U+0080 to U+009F, C2 80 to C2 9F), which a
// terminal may act on, or LINE SEPARATOR and PARAGRAPH SEPARATOR (E2 80 A8, E2 80 A9), which end a line
// for some readers. Its code point and how many bytes it takes; no bytes for any other character.
struct WideEscape {
    unsigned code = 0;
    std::size_t length = 0;
};
WideEscape wide_escape(std::string_view text, std::size_t at) {
    const auto byte = [text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    if (lead == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) return {byte(at + 1), 2};
    if (lead == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
        return {0x2000 + byte(at + 2) - 0x80, 3};
    }
    return {};
}

// The escape of a flagged byte: how many bytes of the text it takes in (none when the byte, a lead byte
// that begins no escaped character, is copied as it is) and the letter after the backslash, 'u' for \uXXXX
// with the code point.
struct Escape {
    std::size_t taken = 0;
    char letter = 'u';
    unsigned code = 0;
};
Escape escape_of(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (JSON_ESCAPES[byte] != 0) return {1, JSON_ESCAPES[byte], byte};
    const WideEscape wide = wide_escape(text, at);
    return {wide.length, 'u', wide.code};
}

// How many bytes the flagged byte at `at` adds once escaped.
std::size_t extra_length(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (JSON_ESCAPES[byte] != 0) return JSON_EXTRA_LENGTH[byte];
    const WideEscape wide = wide_escape(text, at);
    return wide.length == 0 ? 0 : 6 - wide.length;
}

bool may_escape(unsigned char byte) { return JSON_ESCAPES[byte] != 0 || byte == 0xC2 || byte == 0xE2; }

std::size_t escaped_length(std::string_view text) {
    std::size_t length = text.size();
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        for (std::uint64_t mask = escape_mask(load_word(text.data() + at)); mask != 0; mask &= mask - 1) {
            length += extra_length(text, at + byte_index(mask));
        }
    }
    for (; at < text.size(); ++at) {
        if (may_escape(static_cast<unsigned char>(text[at]))) length += extra_length(text, at);
    }
    return length;
}

char* write_escape(char* to, Escape escape) {
    *to++ = '\\';
    *to++ = escape.letter;
    if (escape.letter != 'u') return to;
    *to++ = HEX_DIGITS[escape.code >> 12 & 0xF];
    *to++ = HEX_DIGITS[escape.code >> 8 & 0xF];
    *to++ = HEX_DIGITS[escape.code >> 4 & 0xF];
    *to++ = HEX_DIGITS[escape.code & 0xF];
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
    if (length == text.size()) {
        out.append(text);
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + length);
    char* to = out.data() + start;
    const char* const line_end = to + length;
    std::size_t at = 0;
    // Bytes at the start of a word that an escape in the word before took in.
    std::size_t first = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        const std::uint64_t word = load_word(text.data() + at);
        for (std::uint64_t mask = escape_mask(word);; mask &= mask - 1) {
            if (mask == 0) {
                if (first < sizeof word) to = copy_from_word(to, line_end, word, first, sizeof word);
                break;
            }
            const std::size_t stop = byte_index(mask);
            const Escape escape = escape_of(text, at + stop);
            // A lead byte that begins no escape stays in the run copied up to the next escape.
            if (escape.taken == 0) continue;
            if (stop > first) to = copy_from_word(to, line_end, word, first, stop);
            to = write_escape(to, escape);
            first = stop + escape.taken;
        }
        first = first > sizeof(std::uint64_t) ? first - sizeof(std::uint64_t) : 0;
    }
    for (at += first; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const Escape escape = may_escape(byte) ? escape_of(text, at) : Escape{};
        if (escape.taken == 0) {
            *to++ = static_cast<char>(byte);
            continue;
        }
        to = write_escape(to, escape);
        at += escape.taken - 1;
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
// terminal as a sequence, and a backslash is doubled so that no topic reads as another's escape. Topics
// are short, so a byte loop finds the rare one that needs escaping.
void append_topic_text(std::string& out, std::string_view topic) {
    const bool plain = std::none_of(topic.begin(), topic.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || byte == 0xC2 || byte == '\\';
    });
    if (plain && is_valid_utf8(topic)) {
        out.append(topic);
    } else {
        out.append(printable_text(topic, Backslash::Escaped));
    }
}

void append_json_text(std::string& out, std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        append_json_escaped(out, bytes);
    } else {
        append_json_escaped(out, lossy_utf8(bytes));
    }
}

template <class Number>
void append_number(std::string& out, Number number) {
    // Enough for a 64-bit value, at most 20 characters with its sign. to_chars writes no
    // terminator, so the returned pointer marks the end.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    out.append(digits.data(), written.ptr);
}

// ,"<name>":"<text>"
void append_json_member(std::string& out, std::string_view name, std::string_view text) {
    out.append(",\"").append(name).append("\":\"");
    append_json_text(out, text);
    out += '"';
}

// The properties a message carries, each only when present; binary data as a payload is.
void append_json_properties(std::string& out, const zarvo::mqtt::MessageProperties& properties) {
    if (properties.payload_format) {
        out += R"(,"payload_format":)";
        append_number(out, *properties.payload_format);
    }
    if (properties.message_expiry_s) {
        out += R"(,"message_expiry":)";
        append_number(out, *properties.message_expiry_s);
    }
    if (properties.content_type) append_json_member(out, "content_type", *properties.content_type);
    if (properties.response_topic) append_json_member(out, "response_topic", *properties.response_topic);
    if (const auto& data = properties.correlation_data) {
        if (is_valid_utf8(*data)) {
            append_json_member(out, "correlation_data", *data);
        } else {
            out += R"(,"correlation_data_base64":")";
            append_base64(out, *data);
            out += '"';
        }
    }
    if (!properties.user_properties.empty()) {
        out += R"(,"user_properties":[)";
        for (const auto& [key, value] : properties.user_properties) {
            out += out.back() == '[' ? "[\"" : ",[\"";
            append_json_text(out, key);
            out += R"(",")";
            append_json_text(out, value);
            out += "\"]";
        }
        out += ']';
    }
    if (!properties.subscription_ids.empty()) {
        out += R"(,"subscription_ids":[)";
        for (const std::uint32_t id : properties.subscription_ids) {
            if (out.back() != '[') out += ',';
            append_number(out, id);
        }
        out += ']';
    }
}

void append_json_object(std::string& out, const zarvo::mqtt::Message& message) {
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
    out += message.retain ? R"(,"retain":true)" : R"(,"retain":false)";
    if (message.properties) append_json_properties(out, *message.properties);
    out += '}';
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

// KEY=VALUE for each, a space between; a broker's text shown as a topic is.
void append_user_properties(std::string& out, const std::vector<zarvo::mqtt::UserProperty>& properties) {
    for (std::size_t at = 0; at < properties.size(); ++at) {
        if (at > 0) out += ' ';
        append_topic_text(out, properties[at].key);
        out += '=';
        append_topic_text(out, properties[at].value);
    }
}

// A property's conversion: nothing when the message does not carry it.
void append_property_field(std::string& out, const zarvo::mqtt::MessageProperties* properties, LayoutField field) {
    if (!properties) return;
    const auto text = [&out](const std::optional<std::string>& value) {
        if (value) append_topic_text(out, *value);
    };
    const auto& data = properties->correlation_data;
    switch (field) {
        case LayoutField::ContentType: text(properties->content_type); return;
        case LayoutField::ResponseTopic: text(properties->response_topic); return;
        case LayoutField::CorrelationText:
            if (data) append_text(out, *data);
            return;
        case LayoutField::CorrelationHex:
            if (data) append_hex(out, *data, HEX_DIGITS);
            return;
        case LayoutField::MessageExpiry:
            if (properties->message_expiry_s) append_number(out, *properties->message_expiry_s);
            return;
        case LayoutField::PayloadFormat:
            if (properties->payload_format) append_number(out, *properties->payload_format);
            return;
        case LayoutField::UserProperties: append_user_properties(out, properties->user_properties); return;
        default: return;
    }
}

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
        case LayoutField::ContentType:
        case LayoutField::CorrelationText:
        case LayoutField::CorrelationHex:
        case LayoutField::MessageExpiry:
        case LayoutField::PayloadFormat:
        case LayoutField::UserProperties:
        case LayoutField::ResponseTopic: append_property_field(out, message.properties, field); return;
    }
}

}  // namespace

void append_message_line(std::string& out, const zarvo::mqtt::Message& message, PayloadLines) {
    append_text(out, message.payload);
    out += '\n';
}

void append_message_line(std::string& out, const zarvo::mqtt::Message& message, TopicLines) {
    append_topic_text(out, message.topic);
    out += ' ';
    append_text(out, message.payload);
    out += '\n';
}

void append_message_line(std::string& out, const zarvo::mqtt::Message& message, JsonLines) {
    append_json_object(out, message);
    out += '\n';
}

ArrivalTime arrival_now() {
    // This is wall-clock time, so it can step backwards when the system clock is set.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

bool append_layout(std::string& out, const Message& message, const OutputLayout& layout, ArrivalTime arrival,
                   const BatchBound& batch) {
    for (const LayoutPart& part : layout.parts) {
        if (out.size() >= batch.bound && !batch.flush()) return false;
        if (const auto* text = std::get_if<LayoutText>(&part)) {
            out += text->text;
        } else {
            append_field(out, message, std::get<LayoutField>(part), arrival);
        }
    }
    return true;
}

bool append_output(std::string& out, const Message& message, const SubOutput& output, const BatchBound& batch) {
    // The fixed formats are one line each, as long as one packet allows: only a layout can repeat.
    struct Append {
        std::string& out;
        const Message& message;
        const BatchBound& batch;
        bool operator()(PayloadLines format) const {
            append_message_line(out, message, format);
            return true;
        }
        bool operator()(TopicLines format) const {
            append_message_line(out, message, format);
            return true;
        }
        bool operator()(JsonLines format) const {
            append_message_line(out, message, format);
            return true;
        }
        bool operator()(RawPayload) const {
            out.append(message.payload);
            return true;
        }
        bool operator()(const OutputLayout& layout) const {
            return append_layout(out, message, layout, layout.needs_time ? arrival_now() : ArrivalTime{}, batch);
        }
    };
    return std::visit(Append{out, message, batch}, output);
}

}  // namespace zarvo
