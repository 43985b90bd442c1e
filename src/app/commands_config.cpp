/*
 * Validates the given config file, or the default path when none is given, and turns the result
 * into command output: the validator's message on failure, the file's name on success.
 */
#include "app/commands.h"
#include "windows/broker_defaults.h"
#include "config/validate.h"
#include "base/os_text.h"

CommandOutput run_config_check(const std::optional<std::string>& config_path) {
    const std::string path = config_path.value_or(std::string(DEFAULT_CONFIG_PATH));
    const auto config = validate_file(path);
    if (!config) return CommandOutput::failure("Error: Invalid config file\n\n" + config.error().message() + "\n");
    return CommandOutput::success("Config OK\nFile: " + lossy_utf8(path) + "\n");
}
