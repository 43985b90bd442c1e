#pragma once
// Readers of the configuration's sections and keys; each error names the section or full dotted key.

#include <cstdint>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/validate.h"
#include "base/result.h"

// The section's table (never null on success); a section that is not a table counts as missing.
Result<const toml::table*, ConfigError> required_table(const toml::table& root, std::string_view section);

// The key readers look up the part of `key` after its last dot in `section`.
Result<std::string, ConfigError> required_string(const toml::table& section, std::string_view key);
Result<std::int64_t, ConfigError> required_integer(const toml::table& section, std::string_view key);
Result<std::uint16_t, ConfigError> required_port(const toml::table& section, std::string_view key);
Result<std::uint32_t, ConfigError> required_positive_u32(const toml::table& section, std::string_view key);
Result<bool, ConfigError> required_bool(const toml::table& section, std::string_view key);
