// service and firewall print fixed Windows command lines with the one quoting rule.
#include <gtest/gtest.h>

#include "windows/windows_command.h"
#include "test_support.h"

using namespace zarvo;

namespace {

// Checks the command lines at two levels. The service and firewall tests run the built zarvoctl
// and compare its whole output, while the quoting tests build commands in the test process and
// look at the arguments before display() quotes them and at the line after. The two views differ
// because a name may be quoted once inside its argument and again when the whole argument is
// printed.
TEST(ServiceCommand, EveryActionPrintsItsExactLines) {
    // The action word is taken in any of these letter cases and echoed in lower case. The space
    // after binPath=, start= and DisplayName= is part of sc.exe's syntax.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"INSTALL",
         "Service action: install\nCommand: \"sc.exe\" \"create\" \"ZarvoBroker\" \"binPath= \\\"C:\\Program Files\\Zarvo "
         "Broker\\zarvo-broker.exe\\\" --config \\\"C:\\ProgramData\\Zarvo\\Broker\\broker.toml\\\"\" \"start= auto\" "
         "\"DisplayName= \\\"Zarvo MQTT Broker\\\"\"\n"},
        {"uninstall", "Service action: uninstall\nCommand: \"sc.exe\" \"delete\" \"ZarvoBroker\"\n"},
        {"Start", "Service action: start\nCommand: \"sc.exe\" \"start\" \"ZarvoBroker\"\n"},
        {"stop", "Service action: stop\nCommand: \"sc.exe\" \"stop\" \"ZarvoBroker\"\n"},
        {"restart",
         "Service action: restart\nCommand: \"powershell.exe\" \"-NoProfile\" \"-ExecutionPolicy\" \"Bypass\" "
         "\"-Command\" \"Restart-Service -Name 'ZarvoBroker' -ErrorAction Stop\"\n"},
        {"status", "Service action: status\nCommand: \"sc.exe\" \"query\" \"ZarvoBroker\"\n"},
    };
    for (const auto& [word, expected] : cases) {
        const auto result = run_zarvoctl({"service", word});
        EXPECT_EQ(result.out, expected) << word;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST(FirewallCommand, EveryActionPrintsFourRulesInOrder) {
    // Builds the expected text for one netsh verb. A tail ends inside an open quote, at
    // localport=, so the port and closing quote complete it; an empty tail leaves the rule name as
    // the last argument.
    const auto lines = [](const std::string& verb, const std::string& tail) {
        std::string text;
        for (const auto* rule : {"MQTT 1883", "MQTTS 8883", "WebSocket 8083", "WebSocket Secure 8084"}) {
            text += "\"netsh.exe\" \"advfirewall\" \"firewall\" \"" + verb + "\" \"rule\" \"name=\\\"Zarvo Broker " +
                    rule + "\\\"\"";
            if (!tail.empty()) {
                // The port follows the last space, so "WebSocket Secure 8084" gives 8084 despite
                // its two spaces.
                const std::string port = std::string(rule).substr(std::string(rule).rfind(' ') + 1);
                text += tail + port + "\"";
            }
            text += "\n";
        }
        return text;
    };
    // The header shows zarvoctl's action, the lines netsh's verb: remove becomes delete, status
    // becomes show.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Add", "Firewall action: add\nCommands:\n" +
                    lines("add", " \"dir=in\" \"action=allow\" \"protocol=TCP\" \"localport=")},
        {"remove", "Firewall action: remove\nCommands:\n" + lines("delete", "")},
        {"STATUS", "Firewall action: status\nCommands:\n" + lines("show", "")},
    };
    for (const auto& [word, expected] : cases) {
        const auto result = run_zarvoctl({"firewall", word});
        EXPECT_EQ(result.out, expected) << word;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    // Checks the helper's own result: the port must close the line.
    EXPECT_NE(cases[0].second.find("\"localport=8084\"\n"), std::string::npos);
}

TEST(Quoting, CornerCases) {
    EXPECT_EQ((WindowsCommand{"", {}}.display()), "\"\"");
    // An empty argument keeps its place as a pair of quotes.
    EXPECT_EQ((WindowsCommand{"p", {"a", "", "b"}}.display()), "\"p\" \"a\" \"\" \"b\"");
    EXPECT_EQ(quote_element(R"(C:\x 'y')"), R"("C:\x 'y'")");
}

TEST(Quoting, DoubleQuotesGainOneBackslashPerPass) {
    auto config = ServiceConfig::default_windows();
    config.display_name = "A \"B\"";
    const auto install = ServiceCommand::for_action(ServiceAction::Install, config);
    // The display name must stay the last argument of install, or back() picks another one.
    EXPECT_EQ(install.args.back(), R"(DisplayName= "A \"B\"")");
    EXPECT_EQ(quote_element(install.args.back()), R"("DisplayName= \"A \\"B\\"\"")");
}

// In a PowerShell single-quoted string, two single quotes stand for one. The stop command passes
// the name as a plain argument, so it stays unchanged there.
TEST(Quoting, SingleQuoteInServiceNameIsDoubledOnlyInTheRestartScript) {
    auto config = ServiceConfig::default_windows();
    config.service_name = "O'Brien svc";
    EXPECT_EQ(ServiceCommand::for_action(ServiceAction::Restart, config).args.back(),
              "Restart-Service -Name 'O''Brien svc' -ErrorAction Stop");
    EXPECT_EQ(ServiceCommand::for_action(ServiceAction::Stop, config).display(), R"("sc.exe" "stop" "O'Brien svc")");
}

TEST(Quoting, FirewallRuleNameWithQuoteIsQuotedTwice) {
    const FirewallRule rule{"My \"rule\"", "TCP", 1};
    const auto command = FirewallCommand::for_rule(FirewallAction::Remove, rule);
    // Deleting goes by name alone, so the name comes last and the rule's protocol and port do not
    // appear.
    EXPECT_EQ(command.args.back(), R"(name="My \"rule\"")");
    EXPECT_EQ(command.display(), R"("netsh.exe" "advfirewall" "firewall" "delete" "rule" "name=\"My \\"rule\\"\"")");
}

}  // namespace
