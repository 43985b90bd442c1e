#pragma once
// The seven installation checks of doctor, each on its own and all of them run in a fixed order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "doctor/report.h"

namespace zarvo {

// Pass when `path` names a directory (links followed); anything else warns. Nothing is created.
DoctorCheck path_check(std::string_view name, const std::string& path);

struct ListenerPorts {
    std::uint16_t mqtt, mqtts, ws, wss;
};

// The four listener ports must all differ.
DoctorCheck ports_check(const ListenerPorts& ports);

// The service status command, built and shown but never run.
DoctorCheck service_probe();

// The firewall status commands, built and counted but never run.
DoctorCheck firewall_probe();

// The TCP reachability test of the broker's MQTT listener.

// Whole milliseconds, as given on the command line; any count fits.
using ConnectTimeout = std::chrono::duration<std::uint64_t, std::milli>;

// "0ns", "<t>ms" below a second, else whole seconds with up to three decimals and "s".
std::string timeout_text(ConnectTimeout timeout);

// The host to test: the wildcard listen addresses stand for the local machine.
std::string target_host(const std::string& configured_host);

// Resolves "<host>:<port>" (split at its last ':') and opens and closes one TCP connection
// to the first address, waiting at most `timeout`.
DoctorCheck check_reachability(const std::string& address_text, ConnectTimeout timeout);

// The whole run.

struct DoctorOptions {
    std::string config_path;
    std::optional<std::string> data_dir;  // overrides the configured one
    std::optional<std::string> log_dir;   // overrides the configured one
    ConnectTimeout connect_timeout{500};
    bool skip_reachability = false;
};

// Never fails: every problem becomes the status of a check.
DoctorReport run_diagnostics(const DoctorOptions& options);

}  // namespace zarvo
