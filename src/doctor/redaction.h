#pragma once
// Hides values that follow the words "password" and "secret" in a doctor detail.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo {

inline constexpr std::string_view REDACTED_KEYWORD = "[redacted-keyword]";

// The byte length of the Unicode white-space character at the start of `text`, or 0.
std::size_t whitespace_length(std::string_view text);

// Trims every line and joins the lines with one space.
std::string flatten_detail(std::string_view detail);

// Flattens `detail` (valid UTF-8), marks the keywords and hides a value written as
// keyword, "=", value with white space between them.
std::string redact_detail(std::string_view detail);

}  // namespace zarvo
