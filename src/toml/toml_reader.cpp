/*
 * Parses text with toml++ and keeps that library's types out of the header. parse_toml() either
 * moves the parsed table into a heap-held Root owned by the TomlDocument, or turns the library's
 * error into a TomlError. Tables and values are untyped pointers into that Root, so they hold only
 * while it lives. For errors, locate() converts the library's line and column into a byte offset
 * and a marker length, from which message() draws the quoted line with carets.
 */
#include "toml/toml_reader.h"

#include <algorithm>
#include <cstdio>

#include <toml++/toml.h>

#include "base/console.h"
#include "base/utf8.h"

namespace zarvo {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. In C3 A9, A9 masks to 80 and continues, while
// C3 masks to C0 and starts a code point.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Offset of the first byte of 1-based `line`; the text's end when it has fewer lines.
std::size_t line_start(std::string_view text, std::size_t line) {
    std::size_t offset = 0;
    for (std::size_t current = 1; current < line; ++current) {
        const std::size_t feed = text.find('\n', offset);
        if (feed == std::string_view::npos) return text.size();
        offset = feed + 1;
    }
    return offset;
}

// Without a further line feed find() gives npos, the largest value, so min() picks the text's end.
std::size_t line_end(std::string_view text, std::size_t start) { return std::min(text.find('\n', start), text.size()); }

// Moves `count` code points forward from `offset`, never past `limit`.
std::size_t advance(std::string_view text, std::size_t offset, std::size_t count, std::size_t limit) {
    for (; count > 0 && offset < limit; --count) {
        // The first byte is stepped over whatever it is, then its continuation bytes, so each
        // round makes progress even on malformed UTF-8. Two code points from the start of "a", C3
        // A9, "b" lead to offset 3.
        ++offset;
        while (offset < limit && is_continuation(text[offset])) ++offset;
    }
    return offset;
}

std::size_t count_code_points(std::string_view bytes) {
    const auto starts = std::count_if(bytes.begin(), bytes.end(), [](char b) { return !is_continuation(b); });
    return static_cast<std::size_t>(starts);
}

// The reader may quote input that holds a line feed or other control characters; keep the message on one line.
std::string one_line(std::string_view message) {
    std::string text;
    for (const char c : message) {
        // Where char is signed, bytes above 0x7F would be negative and pass the "< 0x20" test, so
        // UTF-8 text would be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            // Holds a backslash, 'u', four digits and the terminating NUL: 7 of the 8 bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

// The reader puts input only after a quote or after "saw "; everything from there on is withheld.
std::string without_input(const std::string& reason) {
    std::size_t cut = reason.find('\'');
    const std::size_t saw = reason.find("saw ");
    // With no quote, cut is npos and min() takes the other position. Adding 4 keeps "saw " itself,
    // whereas a cut at a quote drops the quote too.
    if (saw != std::string::npos) cut = std::min(cut, saw + 4);
    if (cut == std::string::npos) return reason;
    return reason.substr(0, cut) + std::string(REDACTED_VALUE);
}

std::string position_line(const TomlLocation& location) {
    return "TOML parse error at line " + std::to_string(location.line) + ", column " + std::to_string(location.column) +
           "\n";
}

// Fills in the location and byte offset of an error the reader placed at `begin`..`end`.
void locate(TomlError& error, std::string_view text, const toml::source_region& region) {
    const toml::source_position begin = region.begin;
    const std::size_t first = line_start(text, begin.line);
    const std::size_t last = line_end(text, first);
    const std::size_t start = advance(text, first, begin.column - 1, last);
    // One code point is the default, used when the region is empty or ends on another line. The
    // limit is the text's end, so an error at a line's end can step over its line feed.
    std::size_t end = advance(text, start, 1, text.size());
    if (region.end.line == begin.line && region.end.column > begin.column) {
        // The end column is exclusive: columns 5 to 8 in ASCII text give offsets 4 to 7 within the
        // line, three characters.
        end = advance(text, first, region.end.column - 1, last);
    }
    std::string_view source = text.substr(first, last - first);
    // With CRLF line ends the carriage return is part of the line end, not of the line to show.
    if (!source.empty() && source.back() == '\r') source.remove_suffix(1);

    // The marker is clipped to the line. An error at the line's end counts zero code points, and
    // the minimum of 1 below still gives it a caret.
    const std::size_t marked = count_code_points(text.substr(start, std::min(end, last) - start));
    error.offset = start;
    error.location = TomlLocation{begin.line, begin.column, lossy_utf8(source), std::max<std::size_t>(marked, 1)};
}

TomlError error_from(std::string_view text, const toml::parse_error& failure) {
    TomlError error{one_line(failure.description()), std::nullopt, std::nullopt};
    // A toml++ position is true only when line and column are both non-zero, which the "column -
    // 1" in locate() relies on. Otherwise location and offset stay empty.
    if (failure.source().begin) locate(error, text, failure.source());
    return error;
}

}  // namespace

std::string TomlError::message() const {
    if (!location) return reason + "\n";
    const std::string number = std::to_string(location->line);
    // One space more than the number's width puts the bar under the one in "12 | ". After it,
    // `column` spaces cover the blank behind the bar and the columns before the marker: column 3
    // gets three spaces, then the caret.
    const std::string gutter = std::string(number.size() + 1, ' ') + "|";
    return position_line(*location) + gutter + "\n" + number + " | " + location->source_line + "\n" + gutter +
           std::string(location->column, ' ') + std::string(location->marker_length, '^') + "\n" + reason + "\n";
}

std::string TomlError::reduced_message() const {
    const std::string text = without_input(reason) + "\n";
    return location ? position_line(*location) + text : text;
}

struct TomlDocument::Root {
    toml::table table;
};

TomlDocument::TomlDocument(std::unique_ptr<Root> root) : root_(std::move(root)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Root to
// delete it; the header only declares that type.
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

// The table sits on the heap, so moving the document leaves tables already handed out valid. A
// moved-from document has no Root, and calling this on it dereferences null.
TomlTable TomlDocument::root() const { return TomlTable(&root_->table); }

std::optional<TomlValue> TomlTable::get(std::string_view key) const {
    const toml::node* node = static_cast<const toml::table*>(table_)->get(key);
    if (node == nullptr) return std::nullopt;
    return TomlValue(node);
}

namespace {

// Only for pointers stored from a toml::node. TomlTable stores a toml::table pointer and casts
// back to that type, as a void pointer must return to the type it came from.
const toml::node& node_of(const void* node) { return *static_cast<const toml::node*>(node); }

}  // namespace

std::optional<TomlTable> TomlValue::as_table() const {
    const toml::table* table = node_of(node_).as_table();
    if (table == nullptr) return std::nullopt;
    return TomlTable(table);
}

const std::string* TomlValue::as_string() const {
    const auto* text = node_of(node_).as_string();
    // Points into the document's tree rather than at a copy, so it must not outlive the document.
    return text ? &text->get() : nullptr;
}

std::optional<std::int64_t> TomlValue::as_integer() const {
    // No conversion takes place: a float such as 1.0 gives nothing.
    const auto* number = node_of(node_).as_integer();
    if (number == nullptr) return std::nullopt;
    return number->get();
}

std::optional<bool> TomlValue::as_boolean() const {
    const auto* flag = node_of(node_).as_boolean();
    if (flag == nullptr) return std::nullopt;
    return flag->get();
}

// toml++ throws its error or returns it, depending on TOML_EXCEPTIONS; both branches end in the
// same Result.
Result<TomlDocument, TomlError> parse_toml(std::string_view text) {
#if TOML_EXCEPTIONS
    try {
        return TomlDocument(std::make_unique<TomlDocument::Root>(TomlDocument::Root{toml::parse(text)}));
    } catch (const toml::parse_error& failure) {
        return unexpected(error_from(text, failure));
    }
#else
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) return unexpected(error_from(text, parsed.error()));
    return TomlDocument(std::make_unique<TomlDocument::Root>(TomlDocument::Root{std::move(parsed).table()}));
#endif
}

std::size_t line_at_offset(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    return static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
}

}  // namespace zarvo
