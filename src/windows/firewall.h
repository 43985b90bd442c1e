#pragma once
// The broker's inbound firewall rules and the netsh command line of each rule and action.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class FirewallAction { Add, Remove, Status };

// The lower-case action word the user types and the output shows (not the netsh verb).
std::string_view firewall_action_word(FirewallAction action);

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

struct FirewallCommand {
    std::string program;
    std::vector<std::string> args;

    static FirewallCommand for_rule(FirewallAction action, const FirewallRule& rule);
    std::string display() const;
};

// One command per rule of BROKER_FIREWALL_RULES, in table order.
std::vector<FirewallCommand> firewall_commands(FirewallAction action);
