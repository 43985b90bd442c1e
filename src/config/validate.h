#pragma once
// Why a broker configuration was refused: one problem, in the File/Key/Line/Reason form.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/broker_config.h"
#include "base/result.h"

struct ConfigError {
    std::optional<std::string> file;  // set for every failure of validate_file
    std::optional<std::string> key;   // the section or full dotted key that failed
    std::optional<std::size_t> line;  // 1-based line of a TOML syntax error
    std::string reason;

    // The blocks present, in order; nothing follows the reason.
    std::string message() const;
};

// Validation of the broker's configuration file; it stops at the first problem.

// Validates the text of a configuration file; its errors never name a file.
Result<BrokerConfig, ConfigError> validate_str(std::string_view text);
// Far above any real configuration; it keeps an endless or huge input from exhausting memory.
inline constexpr std::size_t MAX_CONFIG_BYTES = 16 * 1024 * 1024;

// Reads the whole file (at most MAX_CONFIG_BYTES) as UTF-8 and validates it; every error names `path` as given.
Result<BrokerConfig, ConfigError> validate_file(const std::filesystem::path& path);
