#pragma once
// The Windows command lines of the broker's service and firewall rules: built and shown, never run.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

enum class ServiceAction { Install, Uninstall, Start, Stop, Restart, Status };
enum class FirewallAction { Add, Remove, Status };

// The lower-case words the user types and the output shows, in the order help lists them.
inline constexpr std::array<std::pair<std::string_view, ServiceAction>, 6> SERVICE_ACTION_WORDS{{
    {"install", ServiceAction::Install},
    {"uninstall", ServiceAction::Uninstall},
    {"start", ServiceAction::Start},
    {"stop", ServiceAction::Stop},
    {"restart", ServiceAction::Restart},
    {"status", ServiceAction::Status},
}};
inline constexpr std::array<std::pair<std::string_view, FirewallAction>, 3> FIREWALL_ACTION_WORDS{{
    {"add", FirewallAction::Add},
    {"remove", FirewallAction::Remove},
    {"status", FirewallAction::Status},
}};

std::string_view action_word(ServiceAction action);
std::string_view action_word(FirewallAction action);

struct ServiceConfig {
    std::string service_name;
    std::string display_name;
    std::string executable_path;
    std::string config_path;

    static ServiceConfig default_windows();
    // The line the service manager starts the broker with.
    std::string broker_command() const;
};

struct FirewallRule {
    std::string_view name;
    std::string_view protocol;
    std::uint16_t port;
};

inline constexpr std::array<FirewallRule, 4> BROKER_FIREWALL_RULES{{
    {"Zarvo Broker MQTT 1883", "TCP", 1883},
    {"Zarvo Broker MQTTS 8883", "TCP", 8883},
    {"Zarvo Broker WebSocket 8083", "TCP", 8083},
    {"Zarvo Broker WebSocket Secure 8084", "TCP", 8084},
}};

// One Windows command line: a program and its whole arguments.
struct WindowsCommand {
    std::string program;
    std::vector<std::string> args;

    static WindowsCommand for_action(ServiceAction action, const ServiceConfig& config);
    static WindowsCommand for_rule(FirewallAction action, const FirewallRule& rule);
    // Every element quoted, joined by single spaces.
    std::string display() const;
};

using ServiceCommand = WindowsCommand;
using FirewallCommand = WindowsCommand;

// One command per rule of BROKER_FIREWALL_RULES, in table order.
std::vector<WindowsCommand> firewall_commands(FirewallAction action);

// Double quotes around the text, a backslash before each double quote inside; nothing else changes.
std::string quote_element(std::string_view text);

}  // namespace zarvo
