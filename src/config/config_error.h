#pragma once
// Why a broker configuration was refused: one problem, in the File/Key/Line/Reason form.

#include <cstddef>
#include <optional>
#include <string>

struct ConfigError {
    std::optional<std::string> file;  // set for every failure of validate_file
    std::optional<std::string> key;   // the section or full dotted key that failed
    std::optional<std::size_t> line;  // 1-based line of a TOML syntax error
    std::string reason;

    // The blocks present, in order; nothing follows the reason.
    std::string message() const;
};
