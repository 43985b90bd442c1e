#pragma once
// Validation of the broker's configuration file: the settings it yields, or the one problem it stops at in the
// File/Key/Line/Reason form.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo {

// The broker's validated settings.
struct BrokerConfig {
    std::string host;
    std::uint16_t mqtt_port = 0;
    std::uint16_t mqtts_port = 0;
    std::uint16_t ws_port = 0;
    std::uint16_t wss_port = 0;
    std::string data_dir;
    std::string log_dir;
    std::string cert_dir;
    std::uint32_t max_connections = 0;
    std::uint32_t max_connections_per_ip = 0;
    std::uint32_t max_message_size = 0;
    std::uint32_t max_messages_per_second = 0;
    bool auth_enabled = false;
    std::string log_level;
};

struct ConfigError {
    std::optional<std::string> file;  // set for every failure of validate_file
    std::optional<std::string> key;   // the section or full dotted key that failed
    std::optional<std::size_t> line;  // 1-based line of a TOML syntax error
    std::string reason;

    // The blocks present, in order; nothing follows the reason.
    std::string message() const;
};

// Validates the text of a configuration file; its errors never name a file.
Result<BrokerConfig, ConfigError> validate_str(std::string_view text);
// Far above any real configuration; it keeps an endless or huge input from exhausting memory.
inline constexpr std::size_t MAX_CONFIG_BYTES = 16 * 1024 * 1024;

// Reads the whole file (at most MAX_CONFIG_BYTES) as UTF-8 and validates it; every error names `path` as given.
Result<BrokerConfig, ConfigError> validate_file(const std::filesystem::path& path);

}  // namespace zarvo
