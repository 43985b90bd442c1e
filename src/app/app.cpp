#include "app/app.h"

#include "app/commands.h"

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

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 14 lacks aggregate deduction

}  // namespace

std::string version_text() { return std::string(PRODUCT_NAME) + " " + std::string(VERSION) + "\n"; }

CommandOutput usage_error(const CliError& error) {
    return {{}, "Error: " + error.message() + "\n\n" + std::string(HELP_TEXT), 2};
}

CommandOutput dispatch(const Command& command) {
    return std::visit(
        Overloaded{
            [](const Pub& c) {
                return run_pub(c.username, c.topic, c.message, c.raw, c.profile_root, c.loop, c.interval_ms);
            },
            [](const Sub& c) { return run_sub(c.username, c.topic, c.raw, c.profile_root, c.count); },
            [](const SandboxProfileInit& c) {
                return run_sandbox_profile_init(c.username, c.profile_root, c.client_id, c.force);
            },
            [](const SandboxProfileCheck& c) { return run_sandbox_profile_check(c.username, c.profile_root); },
            [](const SandboxTopicMap& c) { return run_sandbox_topic_map(c.username, c.topic, c.raw, c.subscribe); },
            [](const ConfigCheck& c) { return run_config_check(c.config_path); },
            [](const Doctor& c) {
                return run_doctor(c.config_path, c.data_dir, c.log_dir, c.skip_reachability, c.connect_timeout_ms);
            },
            [](const Logs& c) { return run_logs(c.log_file, c.tail, c.follow); },
            [](const Service& c) { return CommandOutput::success(service_command_text(c.action)); },
            [](const Firewall& c) { return CommandOutput::success(firewall_command_text(c.action)); },
            [](const Version&) { return CommandOutput::success(version_text()); },
            [](const Help&) { return CommandOutput::success(std::string(HELP_TEXT)); },
        },
        command);
}

CommandOutput run_cli(const std::vector<std::string>& arguments) {
    auto command = parse(arguments);
    if (!command) return usage_error(command.error());
    return dispatch(*command);
}
