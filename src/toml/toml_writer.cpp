#include "toml/toml_writer.h"

namespace zarvo {

namespace {

void append_code_point(std::string& out, unsigned code) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    out += "\\u00";
    out += HEX[code >> 4];
    out += HEX[code & 0xF];
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Zero after the last byte keeps the C1 test from reading past the end.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        switch (byte) {
            // `continue` goes to the next byte of the loop, skipping the tests below the switch.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            append_code_point(out, byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080..U+009F are C2 80..C2 9F in UTF-8.
            append_code_point(out, next);
            // The second byte is already written as part of the escape.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

}  // namespace zarvo
