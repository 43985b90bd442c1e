#pragma once
// The command functions main dispatches to; each builds its whole output and never prints.

#include <cstdint>
#include <optional>
#include <string>

#include "app/command_output.h"
#include "windows/windows_command.h"

CommandOutput run_config_check(const std::optional<std::string>& config_path);
CommandOutput run_doctor(const std::optional<std::string>& config_path, const std::optional<std::string>& data_dir,
                         const std::optional<std::string>& log_dir, bool skip_reachability,
                         std::uint64_t connect_timeout_ms);
CommandOutput run_logs(const std::optional<std::string>& log_file, std::uint64_t tail, bool follow);
CommandOutput run_sandbox_profile_init(const std::string& username, const std::optional<std::string>& profile_root,
                                       std::optional<std::string> client_id, bool force);
CommandOutput run_sandbox_profile_check(const std::string& username, const std::optional<std::string>& profile_root);
CommandOutput run_sandbox_topic_map(const std::string& username, const std::string& topic, bool raw, bool subscribe);
// pub and sub also print progress while they run.
CommandOutput run_pub(const std::string& username, const std::string& topic, const std::string& message, bool raw,
                      const std::optional<std::string>& profile_root, bool loop, std::uint64_t interval_ms);
CommandOutput run_sub(const std::string& username, const std::string& topic, bool raw,
                      const std::optional<std::string>& profile_root, std::optional<std::uint32_t> count);
std::string service_command_text(ServiceAction action);
std::string firewall_command_text(FirewallAction action);
std::string version_text();
