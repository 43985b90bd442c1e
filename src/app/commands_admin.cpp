/*
 * Turns a service or firewall action into text that names it and shows the command or commands for
 * it, rendered by display(). Both functions just build and return a string.
 */
#include "app/commands.h"

#include "windows/windows_command.h"

std::string service_command_text(ServiceAction action) {
    const auto command = ServiceCommand::for_action(action, ServiceConfig::default_windows());
    return "Service action: " + std::string(action_word(action)) + "\nCommand: " + command.display() + "\n";
}

std::string firewall_command_text(FirewallAction action) {
    std::string text = "Firewall action: " + std::string(action_word(action)) + "\nCommands:\n";
    for (const auto& command : firewall_commands(action)) text += command.display() + "\n";
    return text;
}
