/*
 * Reduces the checks to one overall status and renders them as key=value lines, passing details
 * through redaction on the way out.
 */
#include "doctor/report.h"

#include <algorithm>

#include "base/utf8.h"
#include "doctor/redaction.h"

namespace zarvo {

std::string_view check_status_text(CheckStatus status) {
    switch (status) {
        case CheckStatus::Pass: return "pass";
        case CheckStatus::Warn: return "warn";
        case CheckStatus::Fail: return "fail";
        case CheckStatus::Skip: return "skip";
    }
    // Reached for a value outside the enumerators, which is reported as a failure.
    return "fail";
}

CheckStatus DoctorReport::overall() const {
    const auto any = [&](CheckStatus status) {
        return std::any_of(checks.begin(), checks.end(), [&](const DoctorCheck& c) { return c.status == status; });
    };
    if (any(CheckStatus::Fail)) return CheckStatus::Fail;
    if (any(CheckStatus::Warn)) return CheckStatus::Warn;
    // An empty list, or one holding just skipped checks, also ends here.
    return CheckStatus::Pass;
}

std::string DoctorReport::render_machine_text() const {
    std::string text = "overall=" + std::string(check_status_text(overall())) + "\n";
    for (const auto& check : checks) {
        const std::string name(check.name);
        text += "check." + name + "=" + std::string(check_status_text(check.status)) + "\n";
        // Details carry paths, which may hold bytes that are not UTF-8.
        text += "detail." + name + "=" + redact_detail(lossy_utf8(check.detail)) + "\n";
    }
    return text;
}

}  // namespace zarvo
