/*
 * Answers every logs call with the same failure, ignoring its arguments.
 */
#include "commands.h"

CommandOutput run_logs(const std::optional<std::string>&, std::uint64_t, bool) {
    return CommandOutput::failure("Error: logs is not built yet\n");
}
