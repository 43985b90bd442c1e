#pragma once
// Texts shared by every module: operating-system errors, whole-file reads and UTF-8 handling.

#include <string>
#include <string_view>

#include "base/result.h"

// "<description> (os error <code>)", the description being the system's own.
std::string os_error_text(int code);

// The text of a failed file read, already in its final form.
struct ReadError {
    std::string text;
    const std::string& message() const { return text; }
};

inline constexpr std::string_view INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

// Reads a whole file as bytes.
Result<std::string, ReadError> read_file(const std::string& path);
// Reads a whole file and insists that it is valid UTF-8.
Result<std::string, ReadError> read_utf8_file(const std::string& path);

bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal ill-formed subpart with U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes);
