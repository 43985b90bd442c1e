#pragma once
// The front end: the fixed texts and the step from a parsed command to its output.

#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/command_output.h"

namespace zarvo {

extern const std::string_view HELP_TEXT;

// "Error: <message>", an empty line and the help text on standard error, status 2.
CommandOutput usage_error(const CliError& error);

// Runs the one command function the command selects.
CommandOutput dispatch(const Command& command);

// parse, then dispatch or the usage error.
CommandOutput run_cli(const std::vector<std::string>& arguments);

}  // namespace zarvo
