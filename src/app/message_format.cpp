#include "app/message_format.h"

#include <array>
#include <charconv>

#include "base/os_text.h"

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

// Copies the runs between escapes whole: most payloads have no byte to escape at all.
void append_json_escaped(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const char escape = JSON_ESCAPES[byte];
        if (escape == 0) continue;
        out.append(text.substr(run, at - run));
        out += '\\';
        out += escape;
        if (escape == 'u') {
            out += "00";
            out += HEX_DIGITS[byte >> 4];
            out += HEX_DIGITS[byte & 0xF];
        }
        run = at + 1;
    }
    out.append(text.substr(run));
}

void append_text(std::string& out, std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        out.append(bytes);
    } else {
        out.append(lossy_utf8(bytes));
    }
}

void append_json_text(std::string& out, std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        append_json_escaped(out, bytes);
    } else {
        append_json_escaped(out, lossy_utf8(bytes));
    }
}

void append_json_line(std::string& out, const ReceivedMessage& message) {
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

void append_message_line(std::string& out, const ReceivedMessage& message, MessageFormat format) {
    switch (format) {
        case MessageFormat::Payload:
            append_text(out, message.payload);
            out += '\n';
            return;
        case MessageFormat::ShowTopic:
            append_text(out, message.topic);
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
