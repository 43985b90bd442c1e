#pragma once
// Texts shared by every module: operating-system errors, whole-file reads and UTF-8 handling.

#include <cstddef>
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

// Reads a whole file as bytes, refusing one longer than `max_bytes` ("file is larger than the 16 MiB limit")
// after reading at most one byte more. Opening never blocks: a FIFO without a writer reads as empty, while
// a pipe with a live writer is read to its end.
Result<std::string, ReadError> read_file(const std::string& path, std::size_t max_bytes);
// Reads a whole file as read_file does and insists that it is valid UTF-8.
Result<std::string, ReadError> read_utf8_file(const std::string& path, std::size_t max_bytes);

bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal ill-formed subpart with U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes);
