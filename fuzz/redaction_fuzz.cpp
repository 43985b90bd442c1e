// Arbitrary details: the redacted text is one line of single-spaced tokens with no white space
// at either end, and a value written as `password = <value>` never survives.
#include <array>

#include "doctor/redaction.h"
#include "fuzz_support.h"
#include "base/utf8.h"

using namespace zarvo;

namespace {

// Every white-space character but the plain space, as UTF-8.
constexpr std::array<std::string_view, 24> OTHER_SPACES = {
    "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

constexpr std::string_view SECRET_VALUE = "hunter2-Zq9";

}  // namespace

// Input: a detail; the byte 0x01 in it (if any) splits it into text before and after a hidden value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string detail = lossy_utf8(as_text(data, size));
    const std::string redacted = redact_detail(detail);
    for (const auto space : OTHER_SPACES) FUZZ_EXPECT(redacted.find(space) == std::string::npos);
    FUZZ_EXPECT(redacted.find("  ") == std::string::npos);
    FUZZ_EXPECT(redacted.empty() || (redacted.front() != ' ' && redacted.back() != ' '));
    FUZZ_EXPECT(redacted.find("password") == std::string::npos && redacted.find("SECRET") == std::string::npos);

    const std::size_t split = detail.find('\x01');
    if (split == std::string::npos) return 0;
    const std::string before = detail.substr(0, split);
    const std::string after = detail.substr(split + 1);
    // A lone "=" earlier could already have claimed the keyword itself as the hidden value.
    if (before.find('=') != std::string::npos) return 0;
    if ((before + after).find(SECRET_VALUE) != std::string::npos) return 0;
    const std::string with_secret = before + " Password = " + std::string(SECRET_VALUE) + " " + after;
    FUZZ_EXPECT(redact_detail(with_secret).find(SECRET_VALUE) == std::string::npos);
    return 0;
}
