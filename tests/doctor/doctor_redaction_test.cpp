// Doctor details are flattened to one line and values after "password"/"secret" and a lone "=" are hidden.
#include <gtest/gtest.h>

#include "doctor/redaction.h"
#include "doctor/report.h"

using namespace zarvo;

namespace {

TEST(Redaction, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"password = hunter2", "[redacted-keyword] = [redacted]"},
        {"Password = a", "[redacted-keyword] = [redacted]"},
        {"PASSWORD = a", "[redacted-keyword] = [redacted]"},
        {"secret = a b", "[redacted-keyword] = [redacted] b"},
        {"Secret = a", "[redacted-keyword] = [redacted]"},
        {"SECRET = a", "[redacted-keyword] = [redacted]"},
        // Other capitalisations and other words stay.
        {"pAssword = a", "pAssword = a"},
        {"SeCrEt = a", "SeCrEt = a"},
        {"token = abc", "token = abc"},
        // Plain substrings match inside longer words, but only a whole marker token hides a value.
        {"mypassword = a", "my[redacted-keyword] = a"},
        {"secrets = a", "[redacted-keyword]s = a"},
        {"passwordsecret = a", "[redacted-keyword][redacted-keyword] = a"},
        // Only keyword, "=" and value as three tokens hide the value.
        {"password=a", "[redacted-keyword]=a"},
        {"password= a", "[redacted-keyword]= a"},
        {"password: a", "[redacted-keyword]: a"},
        {"password x = a", "[redacted-keyword] x = a"},
        {"x = a", "x = a"},
        {"password =", "[redacted-keyword] ="},
        {"password = = a", "[redacted-keyword] = [redacted] a"},
        {"password secret = a", "[redacted-keyword] [redacted-keyword] = [redacted]"},
        {"[redacted-keyword] = a", "[redacted-keyword] = [redacted]"},
        {"password = a password = b", "[redacted-keyword] = [redacted] [redacted-keyword] = [redacted]"},
        // Flattening.
        {"", ""},
        {"  a \t b\n\n\tc  ", "a b c"},
        {"File:\r\n/x\r\n\r\nReason:\nbad\n", "File: /x Reason: bad"},
        {"a\rb", "a b"},
        {"password\n=\na", "[redacted-keyword] = [redacted]"},
        // Unicode white space separates tokens too, multi-byte ones included.
        {"password\xC2\xA0=\xE2\x80\x83" "a", "[redacted-keyword] = [redacted]"},
        {"\xE3\x80\x80" "a\xE2\x81\x9F" "b\xC2\x85", "a b"},
        {"a\xE1\x9A\x80" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xE2\x80\xAF" "e\xE2\x80\x8A" "f", "a b c d e f"},
        {"\x0B" "a\x0C", "a"},
        // Not white space: zero-width space and a bare U+00A9.
        {"a\xE2\x80\x8B" "b \xC2\xA9", "a\xE2\x80\x8B" "b \xC2\xA9"},
    };
    for (const auto& [detail, redacted] : cases) EXPECT_EQ(redact_detail(detail), redacted) << detail;
}

TEST(Redaction, FlattenKeepsInnerWhiteSpaceOfALine) {
    EXPECT_EQ(flatten_detail(" a  b \n c\t\n"), "a  b c ");
}

TEST(DoctorReport, OverallStatusAndLines) {
    const auto report_of = [](std::vector<CheckStatus> statuses) {
        DoctorReport report;
        for (const auto status : statuses) report.checks.push_back({"x", status, "d"});
        return report;
    };
    using S = CheckStatus;
    EXPECT_EQ(report_of({S::Pass, S::Skip, S::Pass}).overall(), S::Pass);
    EXPECT_EQ(report_of({S::Skip, S::Warn, S::Pass}).overall(), S::Warn);
    EXPECT_EQ(report_of({S::Warn, S::Fail, S::Skip}).overall(), S::Fail);
    EXPECT_EQ(report_of({}).overall(), S::Pass);

    DoctorReport report;
    report.checks = {{"config", S::Fail, "File:\n/p\n\nReason:\nsecret = x\n"}, {"ports", S::Skip, "skipped"}};
    EXPECT_EQ(report.render_machine_text(),
              "overall=fail\ncheck.config=fail\ndetail.config=File: /p Reason: [redacted-keyword] = [redacted]\n"
              "check.ports=skip\ndetail.ports=skipped\n");

    // Bytes that are not UTF-8 (a path) are shown as replacement characters.
    report.checks = {{"data_path", S::Warn, "directory missing: /a\xFF"}};
    EXPECT_EQ(report.render_machine_text(),
              "overall=warn\ncheck.data_path=warn\ndetail.data_path=directory missing: /a\xEF\xBF\xBD\n");
}

}  // namespace
