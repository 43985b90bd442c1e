/*
 * Answers every config check with the same failure, whatever the path.
 */
#include "commands.h"

CommandOutput run_config_check(const std::optional<std::string>&) {
    return CommandOutput::failure("Error: config check is not built yet\n");
}
