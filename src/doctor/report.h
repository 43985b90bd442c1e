#pragma once
// The result of one doctor run: seven named checks and their key=value text.

#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"

enum class CheckStatus { Pass, Warn, Fail, Skip };

std::string_view check_status_text(CheckStatus status);

struct DoctorCheck {
    std::string_view name;
    CheckStatus status;
    std::string detail;  // may span several lines
};

struct DoctorReport {
    std::vector<DoctorCheck> checks;

    // Fail if any check failed, else Warn if any warned, else Pass; skips never count.
    CheckStatus overall() const;
    // "overall=" then "check.<name>=" and the redacted "detail.<name>=" for each check.
    std::string render_machine_text() const;
};

// Hides values that follow the words "password" and "secret" in a doctor detail.

inline constexpr std::string_view REDACTED_KEYWORD = "[redacted-keyword]";

// The byte length of the Unicode white-space character at the start of `text`, or 0.
std::size_t whitespace_length(std::string_view text);

// Trims every line and joins the lines with one space.
std::string flatten_detail(std::string_view detail);

// Flattens `detail` (valid UTF-8), marks the keywords and hides a value written as
// keyword, "=", value with white space between them.
std::string redact_detail(std::string_view detail);
