#include "app/output_layout.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace zarvo {

namespace {

// The letters accepted after %: an enumerator left out here is refused as unknown. The count must
// match the entries, since a spare element would be zero and match a NUL after %.
constexpr std::array<LayoutField, 18> FIELDS{
    LayoutField::Topic,           LayoutField::Payload,        LayoutField::HexLower,      LayoutField::HexUpper,
    LayoutField::Base64,          LayoutField::Length,         LayoutField::Qos,           LayoutField::Retain,
    LayoutField::IsoTime,         LayoutField::UnixTime,       LayoutField::Json,          LayoutField::ContentType,
    LayoutField::CorrelationText, LayoutField::CorrelationHex, LayoutField::MessageExpiry, LayoutField::PayloadFormat,
    LayoutField::UserProperties,  LayoutField::ResponseTopic,
};

std::optional<LayoutField> field_for(char letter) {
    const auto found =
        std::find_if(FIELDS.begin(), FIELDS.end(), [letter](LayoutField f) { return static_cast<char>(f) == letter; });
    if (found == FIELDS.end()) return std::nullopt;
    return *found;
}

std::optional<char> escaped(char letter) {
    switch (letter) {
        case 'n': return '\n';
        case 't': return '\t';
        case '0': return '\0';
        case '\\': return '\\';
        default: return std::nullopt;
    }
}

// The whole character after a % or \, as a usage error shows it: one UTF-8 sequence, control bytes as \xNN.
std::string shown_character(std::string_view rest) {
    // `rest` starts at the refused character and must not be empty. The lead byte gives the length
    // to expect, cut at the end of the text or at the first byte that is no continuation: E2 82 AC
    // is shown whole, E2 followed by "a" as E2 alone.
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(rest[0]);
    if (lead >= 0xC0) length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    length = std::min(length, rest.size());
    for (std::size_t at = 1; at < length; ++at) {
        if ((static_cast<unsigned char>(rest[at]) & 0xC0) != 0x80) {
            length = at;
            break;
        }
    }
    return printable_text(rest.substr(0, length));
}

}  // namespace

Result<OutputLayout, std::string> parse_layout(std::string_view format) {
    if (format.empty()) return unexpected(std::string("--format must not be empty"));
    OutputLayout layout;
    const auto add_text = [&layout](char c) {
        // Neighbouring literals join the text part already open, so "a%%b" becomes the one part
        // "a%b".
        if (layout.parts.empty() || !std::holds_alternative<LayoutText>(layout.parts.back())) {
            layout.parts.emplace_back(LayoutText{});
        }
        std::get<LayoutText>(layout.parts.back()).text += c;
    };
    for (std::size_t at = 0; at < format.size(); ++at) {
        const char c = format[at];
        if (c != '%' && c != '\\') {
            add_text(c);
            continue;
        }
        // Checked before the index moves on, which keeps the read of the next character inside the
        // string.
        if (at + 1 == format.size()) {
            return unexpected("--format: a lone " + std::string(1, c) + " at the end");
        }
        // Steps past the second character as well, so "%%t" is the text "%t" and not a topic.
        const char next = format[++at];
        if (c == '%' && next == '%') {
            add_text('%');
        } else if (c == '%') {
            const auto field = field_for(next);
            if (!field) return unexpected("--format: unknown conversion %" + shown_character(format.substr(at)));
            layout.parts.emplace_back(*field);
            layout.needs_time |= *field == LayoutField::IsoTime || *field == LayoutField::UnixTime;
        } else {
            const auto byte = escaped(next);
            // Tests whether there is a byte, not its value: \0 gives a NUL, which is a valid
            // result.
            if (!byte) return unexpected("--format: unknown escape \\" + shown_character(format.substr(at)));
            add_text(*byte);
        }
    }
    return layout;
}

}  // namespace zarvo
