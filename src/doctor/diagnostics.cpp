/*
 * Runs the doctor's checks and gathers them into one report. run_diagnostics validates the
 * configuration file first, and the outcome picks one of two lists of five checks with the same
 * names in the same order; the service and firewall probes follow in both cases. With a valid
 * file, ports and directories come from it, though the options can override the directories, and
 * the MQTT listener is tried over TCP unless that is skipped. Failures to resolve or connect
 * travel as Result errors until check_reachability turns them into a warning.
 */
#include "doctor/diagnostics.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "base/os_error.h"
#include "base/tcp_connect.h"
#include "config/validate.h"
#include "windows/broker_defaults.h"
#include "windows/windows_command.h"

namespace zarvo {

// The check keeps `name` as a view, so its characters must outlive the report; the callers here
// pass literals. A failed stat and a path that names something other than a directory share one
// warning.
DoctorCheck path_check(std::string_view name, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return {name, CheckStatus::Pass, "directory exists: " + path};
    }
    return {name, CheckStatus::Warn, "directory missing: " + path};
}

DoctorCheck ports_check(const ListenerPorts& ports) {
    // A set drops duplicates, so its size shows a clash: 1883, 8883, 8083 and 8083 leave three
    // elements and fail. Two zeros clash as well.
    const std::set<std::uint16_t> distinct{ports.mqtt, ports.mqtts, ports.ws, ports.wss};
    if (distinct.size() != 4) return {"ports", CheckStatus::Fail, "configured listener ports must be unique"};
    return {"ports", CheckStatus::Pass,
            "mqtt=" + std::to_string(ports.mqtt) + ", mqtts=" + std::to_string(ports.mqtts) +
                ", ws=" + std::to_string(ports.ws) + ", wss=" + std::to_string(ports.wss)};
}

DoctorCheck service_probe() {
    // Pass here means that the command text was built, not that the service is running.
    const auto command = ServiceCommand::for_action(ServiceAction::Status, ServiceConfig::default_windows());
    return {"service", CheckStatus::Pass, "status probe: " + command.display()};
}

DoctorCheck firewall_probe() {
    const auto commands = firewall_commands(FirewallAction::Status);
    return {"firewall", CheckStatus::Pass, std::to_string(commands.size()) + " status probes generated"};
}

namespace {

constexpr std::string_view NAME = "reachability";

// A bracketed IPv6 host ("[::1]") is looked up without its brackets.
std::string unbracketed(std::string_view host) {
    // The size test comes first because front() and back() need a non-empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Resolves "<host>:<port>", split at the last ':'; the list is never empty.
Result<AddressList, std::string> resolve(const std::string& address_text) {
    // Splitting at the last colon also handles an IPv6 host without brackets: "::1:1883" gives
    // host "::1" and port "1883".
    const std::size_t colon = address_text.rfind(':');
    if (colon == std::string::npos) return unexpected(std::string("invalid socket address"));
    return resolve_tcp(unbracketed(std::string_view(address_text).substr(0, colon)), address_text.substr(colon + 1));
}

// Connects without sending anything and closes the connection at once.
Result<void, std::string> connect_once(const addrinfo& address, ConnectTimeout timeout) {
    if (timeout.count() == 0) return unexpected(std::string("cannot set a 0 duration timeout"));
    // Capped far beyond any real wait so the deadline cannot overflow the clock.
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(timeout.count(), std::uint64_t{1} << 52));
    const auto connected =
        connect_before(address, std::chrono::steady_clock::now() + std::chrono::milliseconds(capped));
    if (connected) return {};
    // A timeout gets a fixed text of its own; other failures are described from their system error
    // number.
    if (connected.error().timed_out) return unexpected(std::string("connection timed out"));
    return unexpected(os_error_text(connected.error().os_error));
}

}  // namespace

std::string timeout_text(ConnectTimeout timeout) {
    const std::uint64_t ms = timeout.count();
    if (ms == 0) return "0ns";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string text = std::to_string(ms / 1000);
    // Adding 1000 keeps leading zeros: for 1050 ms the remainder 50 becomes "1050", then "050",
    // then "05", giving "1.05s". A fraction of "000" is left out, so 2000 gives "2s" and the
    // trimming loop is sure to stop at a non-zero digit.
    if (std::string fraction = std::to_string(1000 + ms % 1000).substr(1); fraction != "000") {
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + "s";
}

std::string target_host(const std::string& configured_host) {
    if (configured_host == "0.0.0.0" || configured_host == "::") return "127.0.0.1";
    return configured_host;
}

DoctorCheck check_reachability(const std::string& address_text, ConnectTimeout timeout) {
    const auto addresses = resolve(address_text);
    if (!addresses) return {NAME, CheckStatus::Warn, "unable to resolve " + address_text + ": " + addresses.error()};
    // The first star opens the Result and the second takes the head of the address list, which
    // relies on resolve never returning an empty one.
    if (auto connected = connect_once(**addresses, timeout); !connected) {
        return {NAME, CheckStatus::Warn, "not reachable within " + timeout_text(timeout) + ": " + connected.error()};
    }
    return {NAME, CheckStatus::Pass, "reachable: " + address_text};
}

namespace {

std::vector<DoctorCheck> checks_of_valid_config(const DoctorOptions& options, const BrokerConfig& config) {
    std::vector<DoctorCheck> checks;
    checks.push_back({"config", CheckStatus::Pass, "valid config at " + options.config_path});
    checks.push_back(ports_check({config.mqtt_port, config.mqtts_port, config.ws_port, config.wss_port}));
    checks.push_back(path_check("data_path", options.data_dir.value_or(config.data_dir)));
    checks.push_back(path_check("log_path", options.log_dir.value_or(config.log_dir)));
    if (options.skip_reachability) {
        checks.push_back({"reachability", CheckStatus::Skip, "skipped by --skip-reachability"});
    } else {
        const std::string address = target_host(config.host) + ":" + std::to_string(config.mqtt_port);
        checks.push_back(check_reachability(address, options.connect_timeout));
    }
    return checks;
}

// The fixed default directories stand in for the configured ones.
std::vector<DoctorCheck> checks_of_invalid_config(const DoctorOptions& options, const ConfigError& error) {
    std::vector<DoctorCheck> checks;
    checks.push_back({"config", CheckStatus::Fail, error.message()});
    // Skipped entries keep the report at the same seven names in the same order as for a valid
    // file.
    checks.push_back({"ports", CheckStatus::Skip, "config invalid; port checks skipped"});
    checks.push_back(path_check("data_path", options.data_dir.value_or(std::string(DEFAULT_DATA_DIR))));
    checks.push_back(path_check("log_path", options.log_dir.value_or(std::string(DEFAULT_LOG_DIR))));
    checks.push_back({"reachability", CheckStatus::Skip, "config invalid; reachability skipped"});
    return checks;
}

}  // namespace

DoctorReport run_diagnostics(const DoctorOptions& options) {
    const auto config = validate_file(options.config_path);
    DoctorReport report;
    report.checks =
        config ? checks_of_valid_config(options, *config) : checks_of_invalid_config(options, config.error());
    report.checks.push_back(service_probe());
    report.checks.push_back(firewall_probe());
    return report;
}

}  // namespace zarvo
