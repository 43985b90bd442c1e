/*
 * Builds the doctor checks that can be answered without contacting the broker: a directory lookup,
 * a comparison of four port numbers, and two probes that only build Windows status commands. Each
 * function stands alone and returns its own DoctorCheck.
 */
#include "doctor/checks.h"

#include <set>
#include <sys/stat.h>

#include "windows/windows_command.h"

DoctorCheck path_check(std::string_view name, const std::string& path) {
    struct stat info {};
    // `info` is read only after stat succeeds; a plain file fails the S_ISDIR test and is reported
    // as missing too.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return {name, CheckStatus::Pass, "directory exists: " + path};
    }
    return {name, CheckStatus::Warn, "directory missing: " + path};
}

DoctorCheck ports_check(const ListenerPorts& ports) {
    // The set drops duplicates, so 1883, 8883, 8083, 1883 leaves three entries and fails.
    const std::set<std::uint16_t> distinct{ports.mqtt, ports.mqtts, ports.ws, ports.wss};
    if (distinct.size() != 4) return {"ports", CheckStatus::Fail, "configured listener ports must be unique"};
    return {"ports", CheckStatus::Pass,
            "mqtt=" + std::to_string(ports.mqtt) + ", mqtts=" + std::to_string(ports.mqtts) +
                ", ws=" + std::to_string(ports.ws) + ", wss=" + std::to_string(ports.wss)};
}

DoctorCheck service_probe() {
    const auto command = ServiceCommand::for_action(ServiceAction::Status, ServiceConfig::default_windows());
    return {"service", CheckStatus::Pass, "status probe: " + command.display()};
}

DoctorCheck firewall_probe() {
    const auto commands = firewall_commands(FirewallAction::Status);
    return {"firewall", CheckStatus::Pass, std::to_string(commands.size()) + " status probes generated"};
}
