#pragma once
// The TOML reader: parses a whole text into a document, or gives an error that renders its own text.
// The library behind it stays inside this folder: callers see tables and values of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo {

// Where a parse error points: 1-based line and column (columns count code points).
struct TomlLocation {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string source_line;        // that line of the text, without its line end
    std::size_t marker_length = 1;  // code points of the offending input within the line
};

struct TomlError {
    std::string reason;  // the reader's message, on one line
    std::optional<TomlLocation> location;
    std::optional<std::size_t> offset;  // of the offending input in the parsed text

    // The full layout, quoting the offending line; every line ends in a line feed.
    std::string message() const;
    // For secret files: the position line and the message only, with any quoted input withheld.
    std::string reduced_message() const;
};

class TomlTable;

// One value of a document; each accessor gives nothing when the value is of another type.
class TomlValue {
public:
    std::optional<TomlTable> as_table() const;
    const std::string* as_string() const;
    std::optional<std::int64_t> as_integer() const;
    std::optional<bool> as_boolean() const;

private:
    friend class TomlTable;
    explicit TomlValue(const void* node) : node_(node) {}
    const void* node_;
};

// A table of a document, valid while the document lives.
class TomlTable {
public:
    // The value under `key` (one key, not a dotted path), or nothing when it is absent.
    std::optional<TomlValue> get(std::string_view key) const;

private:
    friend class TomlValue;
    friend class TomlDocument;
    explicit TomlTable(const void* table) : table_(table) {}
    const void* table_;
};

// A whole parsed text.
class TomlDocument {
public:
    TomlDocument(TomlDocument&&) noexcept;
    TomlDocument& operator=(TomlDocument&&) noexcept;
    ~TomlDocument();

    TomlTable root() const;

private:
    struct Root;
    friend Result<TomlDocument, TomlError> parse_toml(std::string_view text);
    explicit TomlDocument(std::unique_ptr<Root> root);
    std::unique_ptr<Root> root_;
};

Result<TomlDocument, TomlError> parse_toml(std::string_view text);

// The 1-based line of byte `offset`: the line feeds before it (offset capped at the text length), plus one.
std::size_t line_at_offset(std::string_view text, std::size_t offset);

}  // namespace zarvo
