#pragma once
// Validation of the broker's configuration file; it stops at the first problem.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "config/broker_config.h"
#include "config/config_error.h"
#include "result.h"

// Validates the text of a configuration file; its errors never name a file.
Result<BrokerConfig, ConfigError> validate_str(std::string_view text);
// Far above any real configuration; it keeps an endless or huge input from exhausting memory.
inline constexpr std::size_t MAX_CONFIG_BYTES = 16 * 1024 * 1024;

// Reads the whole file (at most MAX_CONFIG_BYTES) as UTF-8 and validates it; every error names `path` as given.
Result<BrokerConfig, ConfigError> validate_file(const std::filesystem::path& path);
