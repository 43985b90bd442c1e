#include "commands.h"

CommandOutput run_pub(const std::string&, const std::string&, const std::string&, bool,
                      const std::optional<std::string>&, bool, std::uint64_t) {
    return CommandOutput::failure("Error: pub is not built yet\n");
}

CommandOutput run_sub(const std::string&, const std::string&, bool, const std::optional<std::string>&,
                      std::optional<std::uint32_t>) {
    return CommandOutput::failure("Error: sub is not built yet\n");
}
