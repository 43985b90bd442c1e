/*
 * Builds the program and arguments for each service and firewall action, and renders them as text.
 * Quoting happens at two levels: some arguments carry quotes inside their value, and display()
 * then quotes every element again, so those inner quotes show with a backslash. Action words come
 * from the header's tables, netsh verbs from a separate switch.
 */
#include "windows/windows_command.h"

#include "windows/broker_defaults.h"

namespace zarvo {

namespace {

// Shared by both word tables: a linear search by action, with an empty word for an action not in
// the table.
template <class Action, std::size_t N>
std::string_view word_of(const std::array<std::pair<std::string_view, Action>, N>& words, Action action) {
    for (const auto& [word, candidate] : words) {
        if (candidate == action) return word;
    }
    return "";
}

// PowerShell single-quoted literal: a single quote is escaped by doubling it.
std::string restart_script(const std::string& service_name) {
    // The name becomes script text, so a quote in it would end the literal early: "it's" is
    // written as 'it''s'.
    std::string script = "Restart-Service -Name '";
    for (const char c : service_name) {
        if (c == '\'') script += '\'';
        script += c;
    }
    return script + "' -ErrorAction Stop";
}

// The user's words do not fit here: "remove" is "delete" to netsh, and "status" is "show".
std::string_view netsh_verb(FirewallAction action) {
    switch (action) {
        case FirewallAction::Add: return "add";
        case FirewallAction::Remove: return "delete";
        case FirewallAction::Status: return "show";
    }
    return "";
}

}  // namespace

std::string_view action_word(ServiceAction action) { return word_of(SERVICE_ACTION_WORDS, action); }
std::string_view action_word(FirewallAction action) { return word_of(FIREWALL_ACTION_WORDS, action); }

ServiceConfig ServiceConfig::default_windows() {
    // The values follow the field order of ServiceConfig; as all are strings, a swapped pair would
    // still compile.
    return {"ZarvoBroker", "Zarvo MQTT Broker", std::string(DEFAULT_EXECUTABLE_PATH), std::string(DEFAULT_CONFIG_PATH)};
}

std::string ServiceConfig::broker_command() const {
    // Each path is quoted on its own because the default executable path contains spaces.
    return quote_element(executable_path) + " --config " + quote_element(config_path);
}

WindowsCommand WindowsCommand::for_action(ServiceAction action, const ServiceConfig& config) {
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
            // sc.exe has no restart verb, so this action goes through PowerShell.
            return {"powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", restart_script(name)}};
        case ServiceAction::Status: return {"sc.exe", {"query", name}};
    }
    return {};
}

WindowsCommand WindowsCommand::for_rule(FirewallAction action, const FirewallRule& rule) {
    WindowsCommand command{
        "netsh.exe",
        {"advfirewall", "firewall", std::string(netsh_verb(action)), "rule", "name=" + quote_element(rule.name)}};
    // Only adding describes the traffic. Removing and showing select by name alone, so a rule
    // renamed in the table no longer matches one added under the old name.
    if (action == FirewallAction::Add) {
        command.args.insert(command.args.end(), {"dir=in", "action=allow", "protocol=" + std::string(rule.protocol),
                                                 "localport=" + std::to_string(rule.port)});
    }
    return command;
}

std::string WindowsCommand::display() const {
    // Starting the default service gives "sc.exe" "start" "ZarvoBroker".
    std::string line = quote_element(program);
    for (const auto& arg : args) {
        line += ' ';
        line += quote_element(arg);
    }
    return line;
}

std::vector<WindowsCommand> firewall_commands(FirewallAction action) {
    std::vector<WindowsCommand> commands;
    for (const auto& rule : BROKER_FIREWALL_RULES) commands.push_back(WindowsCommand::for_rule(action, rule));
    return commands;
}

std::string quote_element(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // The backslash goes in before the quote it escapes: a"b becomes "a\"b".
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace zarvo
