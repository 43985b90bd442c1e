/*
 * Turns each service action into a program and its arguments, and runs nothing itself. for_action
 * reads the names and paths from a ServiceConfig; install packs the whole broker_command line into
 * one argument. Restart goes through a PowerShell script, the other actions through sc.exe. No
 * state is shared, so calls may come in any order.
 */
#include "windows/service.h"

#include "windows/windows_command.h"

std::string_view service_action_word(ServiceAction action) {
    switch (action) {
        case ServiceAction::Install: return "install";
        case ServiceAction::Uninstall: return "uninstall";
        case ServiceAction::Start: return "start";
        case ServiceAction::Stop: return "stop";
        case ServiceAction::Restart: return "restart";
        case ServiceAction::Status: return "status";
    }
    // Reached only when the value is none of the enumerators, for example after a cast.
    return "";
}

ServiceConfig ServiceConfig::default_windows() {
    return {
        "ZarvoBroker",
        "Zarvo MQTT Broker",
        R"(C:\Program Files\Zarvo Broker\zarvo-broker.exe)",
        R"(C:\ProgramData\Zarvo\Broker\broker.toml)",
    };
}

std::string ServiceConfig::broker_command() const {
    // The default executable path contains spaces, so each path is quoted separately and --config
    // stays outside the quotes.
    return quote_element(executable_path) + " --config " + quote_element(config_path);
}

namespace {

// PowerShell single-quoted literal: a single quote is escaped by doubling it.
std::string restart_script(const std::string& service_name) {
    std::string script = "Restart-Service -Name '";
    for (const char c : service_name) {
        // The extra quote goes in before the character itself, so a service named Bob's becomes
        // 'Bob''s' and the literal does not end early.
        if (c == '\'') script += '\'';
        script += c;
    }
    return script + "' -ErrorAction Stop";
}

}  // namespace

ServiceCommand ServiceCommand::for_action(ServiceAction action, const ServiceConfig& config) {
    const std::string& name = config.service_name;
    switch (action) {
        case ServiceAction::Install:
            return {"sc.exe",
                    {"create", name, "binPath= " + config.broker_command(), "start= auto",
                     "DisplayName= " + quote_element(config.display_name)}};
        case ServiceAction::Uninstall: return {"sc.exe", {"delete", name}};
        case ServiceAction::Start: return {"sc.exe", {"start", name}};
        case ServiceAction::Stop: return {"sc.exe", {"stop", name}};
        case ServiceAction::Restart:
            // The script stays one argument after -Command, spaces included.
            return {"powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", restart_script(name)}};
        case ServiceAction::Status: return {"sc.exe", {"query", name}};
    }
    return {};
}

std::string ServiceCommand::display() const { return display_command(program, args); }
