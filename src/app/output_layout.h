#pragma once
// sub --format: a layout string read once into parts, each literal text or one conversion of a message.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zarvo {

// What a conversion puts in; the letters follow the other MQTT tools' -F where they mean the same.
enum class LayoutField : char {
    Topic = 't',     // as -v shows it: control characters as \xNN
    Payload = 'p',   // as text, invalid UTF-8 replaced, as plain sub prints it
    HexLower = 'x',  // the payload's bytes, two hex digits each
    HexUpper = 'X',
    Base64 = 'b',    // standard base64 with padding
    Length = 'l',    // the payload's length in bytes
    Qos = 'q',       // 0, 1 or 2
    Retain = 'r',    // 0 or 1
    IsoTime = 'I',   // arrival, UTC: 2026-12-16T17:05:00.123Z
    UnixTime = 'U',  // arrival, seconds since 1970: 1765904700.123456789
    Json = 'j',      // the object --json prints, without its line feed
    // MQTT 5 properties, empty when the message carries none.
    ContentType = 'C',      // as %t shows a topic
    CorrelationText = 'D',  // as %p shows the payload
    CorrelationHex = 'd',   // two lower-case hex digits a byte
    MessageExpiry = 'E',    // the seconds left of its lifetime
    PayloadFormat = 'F',    // 0 or 1 (UTF-8)
    UserProperties = 'P',   // KEY=VALUE each, as %t shows a topic, a space between
    ResponseTopic = 'R',    // as %t shows a topic
};

// Text copied as it is, escapes and %% already resolved.
struct LayoutText {
    std::string text;

    friend bool operator==(const LayoutText&, const LayoutText&) = default;
};
using LayoutPart = std::variant<LayoutText, LayoutField>;

struct OutputLayout {
    std::vector<LayoutPart> parts;
    bool needs_time = false;  // whether a part shows the arrival time

    friend bool operator==(const OutputLayout&, const OutputLayout&) = default;
};

// Reads `format`: %t %p %x %X %b %l %q %r %I %U %j %C %D %d %E %F %P %R and %%, escapes \n \t \0 and \\; the rest is
// copied. The error is the reason, worded for a usage error of --format: an empty format, an unknown conversion or
// escape, or a lone % or \ at the end.
Result<OutputLayout, std::string> parse_layout(std::string_view format);

}  // namespace zarvo
