#pragma once
// UTF-8 checks and the lossy decoding every shown text goes through.

#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo {

inline constexpr std::string_view INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal ill-formed subpart with U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes);

// Whether printable_text shows a backslash as `\\`, so that a text holding `\x0a` stays apart from one
// holding a line feed.
enum class Backslash { Kept, Escaped };

// Text as shown on a terminal: lossy UTF-8, then every control character (C0, DEL, C1) as `\xNN` with
// its code point, so no byte of it can end a line or start an escape sequence.
std::string printable_text(std::string_view bytes, Backslash backslash = Backslash::Kept);

// A path as shown to people: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace zarvo
