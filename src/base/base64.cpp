/*
 * Encodes bytes as padded base64 directly into the caller's string, grown once to its final length
 * before whole groups of three bytes and then any remainder are written.
 */
#include "base/base64.h"

#include <cstdint>

namespace zarvo {

namespace {

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    // A started group counts as whole: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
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
    // Missing bytes count as zero bits: a lone 0x4D gives indices 19 and 16, hence "TQ==".
    const std::uint32_t group = std::uint32_t{from[0]} << 16 | (left == 2 ? std::uint32_t{from[1]} << 8 : 0);
    *to++ = BASE64_ALPHABET[group >> 18];
    *to++ = BASE64_ALPHABET[group >> 12 & 0x3F];
    *to++ = left == 2 ? BASE64_ALPHABET[group >> 6 & 0x3F] : '=';
    *to = '=';
}

}  // namespace zarvo
