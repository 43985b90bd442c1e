/*
 * Turns a process's argument list into a finished CommandOutput; nothing is printed here. Parsing
 * comes first: an error becomes the usage text, while a parsed command goes through the command
 * table to its run function. Version and help are ordinary commands, so their functions are
 * reached through the same table as the rest.
 */
#include "app/app.h"

#include "app/command_table.h"
#include "app/commands.h"

namespace zarvo {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file.
const std::string_view HELP_TEXT =
    "zarvoctl - Zarvo command line tool\n"
    "\n"
    "Usage:\n"
    "  zarvoctl <command>\n"
    "\n"
    "Commands:\n"
    "  pub --user <name> --topic <path> -m <msg> [-l] [-i <secs>]\n"
    "                                   Publish a message to a topic\n"
    "    -m, --message <msg>            Message payload\n"
    "    -l, --loop                     Repeat until Ctrl+C\n"
    "    -i, --interval <secs>          Seconds between publishes (min 0.1, default 1)\n"
    "\n"
    "  sub --user <name> --topic <path> [-n <count>]\n"
    "                                   Subscribe and print incoming messages\n"
    "    -n, --count <n>                Stop after receiving <n> messages\n"
    "\n"
    "  sandbox profile init --user <name> [--profile-root <path>] [--client-id <id>] [--force]\n"
    "                                   Set up credentials profile\n"
    "                                   Reads token from ZARVO_SANDBOX_CREDENTIAL_TOKEN\n"
    "\n"
    "  version                          Print version\n"
    "  help                             Print this help\n";

namespace {

constexpr std::string_view PRODUCT_NAME = "Zarvo Broker";
constexpr std::string_view VERSION = ZARVO_VERSION;

std::string version_text() { return std::string(PRODUCT_NAME) + " " + std::string(VERSION) + "\n"; }

}  // namespace

CommandOutput usage_error(const CliError& error) {
    // The message has no line end of its own, hence the two here. Status 2 sets a usage error
    // apart from the 1 of CommandOutput::failure.
    return {{}, "Error: " + error.message() + "\n\n" + std::string(HELP_TEXT), 2};
}

CommandOutput dispatch(const Command& command) {
    return std::visit(
        [](const auto& parsed) {
            using Cmd = std::decay_t<decltype(parsed)>;
            // Looked up by type at compile time: each Command alternative needs exactly one entry
            // in the table, or this does not compile.
            return std::get<CommandEntry<Cmd>>(COMMAND_TABLE).run(parsed);
        },
        command);
}

CommandOutput run_version(const Version&) { return CommandOutput::success(version_text()); }

CommandOutput run_help(const Help&) { return CommandOutput::success(std::string(HELP_TEXT)); }

CommandOutput run_cli(const std::vector<std::string>& arguments) {
    auto command = parse(arguments);
    if (!command) return usage_error(command.error());
    return dispatch(*command);
}

}  // namespace zarvo
