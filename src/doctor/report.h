#pragma once
// The result of one doctor run: seven named checks and their key=value text.

#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"

namespace zarvo {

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

}  // namespace zarvo
