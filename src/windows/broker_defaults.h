#pragma once
// Where the broker lives on its Windows host. Used as plain text on every platform, never resolved.

#include <string>
#include <string_view>

namespace zarvo {

inline constexpr std::string_view DEFAULT_CONFIG_PATH = "C:\\ProgramData\\Zarvo\\Broker\\broker.toml";
inline constexpr std::string_view DEFAULT_DATA_DIR = "C:\\ProgramData\\Zarvo\\Broker\\data";
inline constexpr std::string_view DEFAULT_LOG_DIR = "C:\\ProgramData\\Zarvo\\Broker\\logs";
inline constexpr std::string_view DEFAULT_LOG_FILE = "zarvo-broker.log";
inline constexpr std::string_view DEFAULT_EXECUTABLE_PATH = "C:\\Program Files\\Zarvo Broker\\zarvo-broker.exe";

// DEFAULT_LOG_DIR and DEFAULT_LOG_FILE joined with a backslash, on every platform.
inline std::string default_log_path() { return std::string(DEFAULT_LOG_DIR) + "\\" + std::string(DEFAULT_LOG_FILE); }

}  // namespace zarvo
