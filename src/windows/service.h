#pragma once
// The Windows service of the broker: its built-in parameters and the command line of each action.

#include <string>
#include <string_view>
#include <vector>

enum class ServiceAction { Install, Uninstall, Start, Stop, Restart, Status };

// The lower-case action word the user types and the output shows.
std::string_view service_action_word(ServiceAction action);

struct ServiceConfig {
    std::string service_name;
    std::string display_name;
    std::string executable_path;
    std::string config_path;

    static ServiceConfig default_windows();
    // The line the service manager starts the broker with.
    std::string broker_command() const;
};

struct ServiceCommand {
    std::string program;
    std::vector<std::string> args;

    static ServiceCommand for_action(ServiceAction action, const ServiceConfig& config);
    std::string display() const;
};
