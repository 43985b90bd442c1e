#include "doctor/diagnostics.h"
#include "windows/broker_defaults.h"

#include "config/validate.h"
#include "doctor/checks.h"
#include "logs/log_tail.h"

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
    report.checks = config ? checks_of_valid_config(options, *config) : checks_of_invalid_config(options, config.error());
    report.checks.push_back(service_probe());
    report.checks.push_back(firewall_probe());
    return report;
}
