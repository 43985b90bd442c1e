#pragma once
// The TOML reader: parses a whole text into a root table, or gives an error that renders its own text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "base/result.h"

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

Result<toml::table, TomlError> parse_toml(std::string_view text);

// The 1-based line of byte `offset`: the line feeds before it (offset capped at the text length), plus one.
std::size_t line_at_offset(std::string_view text, std::size_t offset);
