#pragma once
// The seven installation checks of doctor, run in a fixed order.

#include <optional>
#include <string>
#include <string_view>

#include "doctor/report.h"
#include "doctor/checks.h"

struct DoctorOptions {
    std::string config_path;
    std::optional<std::string> data_dir;  // overrides the configured one
    std::optional<std::string> log_dir;   // overrides the configured one
    ConnectTimeout connect_timeout{500};
    bool skip_reachability = false;
};

// Never fails: every problem becomes the status of a check.
DoctorReport run_diagnostics(const DoctorOptions& options);
