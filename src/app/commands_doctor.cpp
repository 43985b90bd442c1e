/*
 * Gathers the command's arguments into the diagnostics options, runs the diagnostics once and
 * returns the rendered report. The overall status does not change the text, but decides which
 * stream carries it and the exit code.
 */
#include "app/commands.h"
#include "windows/broker_defaults.h"
#include "config/validate.h"
#include "doctor/diagnostics.h"

CommandOutput run_doctor(const std::optional<std::string>& config_path, const std::optional<std::string>& data_dir,
                         const std::optional<std::string>& log_dir, bool skip_reachability,
                         std::uint64_t connect_timeout_ms) {
    // The config path falls back to the default here, while absent data and log directories are
    // passed on as absent.
    const DoctorOptions options{config_path.value_or(std::string(DEFAULT_CONFIG_PATH)), data_dir, log_dir,
                                ConnectTimeout(connect_timeout_ms), skip_reachability};
    const auto report = run_diagnostics(options);
    std::string text = report.render_machine_text();
    // A failing report goes, whole, to standard error; a warning one is printed but still exits 1.
    switch (report.overall()) {
        case CheckStatus::Fail: return {{}, std::move(text), 1};
        case CheckStatus::Warn: return {std::move(text), {}, 1};
        default: return {std::move(text), {}, 0};
    }
}
