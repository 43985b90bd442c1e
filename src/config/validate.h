#pragma once
// Validation of the broker's configuration file; it stops at the first problem.

#include <filesystem>
#include <string_view>

#include "config/broker_config.h"
#include "config/config_error.h"
#include "base/result.h"

// Validates the text of a configuration file; its errors never name a file.
Result<BrokerConfig, ConfigError> validate_str(std::string_view text);
// Reads the whole file as UTF-8 and validates it; every error names `path` as given.
Result<BrokerConfig, ConfigError> validate_file(const std::filesystem::path& path);
