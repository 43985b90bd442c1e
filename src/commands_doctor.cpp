/*
 * Answers every doctor call with the same failure, whatever paths, flag or timeout it gets.
 */
#include "commands.h"

CommandOutput run_doctor(const std::optional<std::string>&, const std::optional<std::string>&,
                         const std::optional<std::string>&, bool, std::uint64_t) {
    return CommandOutput::failure("Error: doctor is not built yet\n");
}
