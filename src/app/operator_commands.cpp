/*
 * Carries out the operator's commands: checking a config file, running diagnostics, showing the
 * end of the log, and showing Windows service and firewall commands. Each run function returns its
 * text and exit code in a CommandOutput and prints nothing itself. The service and firewall ones
 * return the command lines for an action as text instead of running them.
 */
#include "app/commands.h"
#include "windows/broker_defaults.h"
#include "config/validate.h"
#include "base/utf8.h"
#include "doctor/diagnostics.h"
#include "logs/log_tail.h"
#include "windows/windows_command.h"

namespace zarvo {

CommandOutput run_config_check(const ConfigCheck& command) {
    // The default stands in only for a path that was not given; an empty one is passed on as it
    // is.
    const std::string path = command.config_path.value_or(std::string(DEFAULT_CONFIG_PATH));
    const auto config = validate_file(path);
    if (!config) return CommandOutput::failure("Error: Invalid config file\n\n" + config.error().message() + "\n");
    return CommandOutput::success("Config OK\nFile: " + lossy_utf8(path) + "\n");
}

CommandOutput run_doctor(const Doctor& command) {
    const DoctorOptions options{command.config_path.value_or(std::string(DEFAULT_CONFIG_PATH)), command.data_dir,
                                command.log_dir, ConnectTimeout(command.connect_timeout_ms), command.skip_reachability};
    const auto report = run_diagnostics(options);
    std::string text = report.render_machine_text();
    // A failing report goes, whole, to standard error; a warning one is printed but still exits 1.
    switch (report.overall()) {
        // The braces hold standard output, standard error and the exit code. Fail and Warn both
        // exit 1, so a script tells them apart by the stream that has text. A status without a
        // case of its own falls to the default and exits 0.
        case CheckStatus::Fail: return {{}, std::move(text), 1};
        case CheckStatus::Warn: return {std::move(text), {}, 1};
        default: return {std::move(text), {}, 0};
    }
}

namespace {

// `tail` is the number asked for, not the number found: asking for 100 of a 3-line log still shows
// "Tail lines: 100".
std::string render_snapshot(const LogSnapshot& snapshot, std::uint64_t tail, bool follow) {
    std::string text = "Log file: " + lossy_utf8(snapshot.path) + "\nTail lines: " + std::to_string(tail) +
                       "\nFollow: " + (follow ? "enabled" : "disabled") + "\n";
    if (snapshot.truncated) {
        text += "Notice: output was bounded to the last " + std::to_string(MAX_TAIL_BYTES) + " bytes.\n";
    }
    text += "Lines:\n";
    std::size_t size = text.size();
    // The 1 is for the newline added below: lines "ab" and "cde" add 3 + 4 = 7 bytes to the
    // heading's size.
    for (const auto& line : snapshot.lines) size += line.size() + 1;
    text.reserve(size);  // one allocation: the lines may fill the whole window
    for (const auto& line : snapshot.lines) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace

// `follow` only changes the Follow line: the file is read once.
CommandOutput run_logs(const Logs& command) {
    // default_log_path() is evaluated even when a file was given, since value_or takes its
    // argument ready made.
    const std::string path = command.log_file.value_or(default_log_path());
    const auto snapshot = read_tail(path, command.tail);
    if (!snapshot)
        return CommandOutput::failure("Error: Unable to read broker log\n\n" + snapshot.error().message() + "\n");
    return CommandOutput::success(render_snapshot(*snapshot, command.tail, command.follow));
}

namespace {

std::string service_command_text(ServiceAction action) {
    const auto command = ServiceCommand::for_action(action, ServiceConfig::default_windows());
    return "Service action: " + std::string(action_word(action)) + "\nCommand: " + command.display() + "\n";
}

// One action may need several commands, printed one to a line in the order firewall_commands
// returns them.
std::string firewall_command_text(FirewallAction action) {
    std::string text = "Firewall action: " + std::string(action_word(action)) + "\nCommands:\n";
    for (const auto& command : firewall_commands(action)) text += command.display() + "\n";
    return text;
}

}  // namespace

// Success here means the text was built; it tells nothing of the service's state.
CommandOutput run_service(const Service& command) {
    return CommandOutput::success(service_command_text(command.action));
}

CommandOutput run_firewall(const Firewall& command) {
    return CommandOutput::success(firewall_command_text(command.action));
}

}  // namespace zarvo
