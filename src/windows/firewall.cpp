/*
 * Builds, without running them, the netsh command lines that add, remove or show the broker's
 * firewall rules, one command per entry of BROKER_FIREWALL_RULES and in that order.
 */
#include "windows/firewall.h"

#include "windows/windows_command.h"

std::string_view firewall_action_word(FirewallAction action) {
    switch (action) {
        case FirewallAction::Add: return "add";
        case FirewallAction::Remove: return "remove";
        case FirewallAction::Status: return "status";
    }
    return "";
}

namespace {

// netsh names two of the actions differently from firewall_action_word: Remove is delete and
// Status is show.
std::string_view netsh_verb(FirewallAction action) {
    switch (action) {
        case FirewallAction::Add: return "add";
        case FirewallAction::Remove: return "delete";
        case FirewallAction::Status: return "show";
    }
    return "";
}

}  // namespace

FirewallCommand FirewallCommand::for_rule(FirewallAction action, const FirewallRule& rule) {
    FirewallCommand command{"netsh.exe",
                            {"advfirewall", "firewall", std::string(netsh_verb(action)), "rule",
                             "name=" + quote_element(rule.name)}};
    // Only adding states direction, protocol and port. Remove and Status find a rule by name
    // alone, so after a rename they would no longer match one added under the old name.
    if (action == FirewallAction::Add) {
        command.args.insert(command.args.end(), {"dir=in", "action=allow", "protocol=" + std::string(rule.protocol),
                                                 "localport=" + std::to_string(rule.port)});
    }
    return command;
}

std::string FirewallCommand::display() const { return display_command(program, args); }

std::vector<FirewallCommand> firewall_commands(FirewallAction action) {
    std::vector<FirewallCommand> commands;
    for (const auto& rule : BROKER_FIREWALL_RULES) commands.push_back(FirewallCommand::for_rule(action, rule));
    return commands;
}
