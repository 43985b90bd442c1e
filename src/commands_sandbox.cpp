#include "commands.h"

CommandOutput run_sandbox_profile_init(const std::string&, const std::optional<std::string>&,
                                       std::optional<std::string>, bool) {
    return CommandOutput::failure("Error: sandbox profile init is not built yet\n");
}

CommandOutput run_sandbox_profile_check(const std::string&, const std::optional<std::string>&) {
    return CommandOutput::failure("Error: sandbox profile check is not built yet\n");
}

CommandOutput run_sandbox_topic_map(const std::string&, const std::string&, bool, bool) {
    return CommandOutput::failure("Error: sandbox topic map is not built yet\n");
}
