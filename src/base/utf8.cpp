#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace zarvo {

namespace {

// Length of the valid sequence at the start of `bytes`, or of its maximal ill-formed
// subpart (at least 1) with `valid` set to false.
std::size_t next_sequence(std::string_view bytes, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    valid = true;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
            valid = false;
            return i;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// Length of the ASCII run at the start of `bytes`, taken eight bytes at a time: payloads and log lines
// are mostly ASCII, and these checks run over every one of them.
std::size_t ascii_prefix(std::string_view bytes) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    std::size_t length = 0;
    for (std::uint64_t word = 0; length + sizeof word <= bytes.size(); length += sizeof word) {
        std::memcpy(&word, bytes.data() + length, sizeof word);
        if (word & HIGH_BITS) break;
    }
    while (length < bytes.size() && static_cast<unsigned char>(bytes[length]) < 0x80) ++length;
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        bytes.remove_prefix(ascii_prefix(bytes));
        if (bytes.empty()) break;
        bool valid = true;
        const std::size_t length = next_sequence(bytes, valid);
        if (!valid) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Valid bytes are copied a run at a time, not one by one: a log window is a megabyte of them.
    std::size_t run = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        at += ascii_prefix(bytes.substr(at));
        if (at == bytes.size()) break;
        bool valid = true;
        const std::size_t length = next_sequence(bytes.substr(at), valid);
        if (!valid) {
            text.append(bytes.substr(run, at - run));
            text.append("\xEF\xBF\xBD");
            run = at + length;
        }
        at += length;
    }
    text.append(bytes.substr(run));
    return text;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string printable_text(std::string_view bytes, Backslash backslash) {
    const std::string text = lossy_utf8(bytes);
    std::string shown;
    shown.reserve(text.size());
    constexpr std::string_view HEX = "0123456789abcdef";
    const auto escape = [&](unsigned code) {
        shown += "\\x";
        shown += HEX[code >> 4];
        shown += HEX[code & 0xF];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080..U+009F are C2 80..C2 9F in UTF-8.
            escape(next);
            ++i;
        } else if (byte == '\\' && backslash == Backslash::Escaped) {
            shown += "\\\\";
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

}  // namespace zarvo
