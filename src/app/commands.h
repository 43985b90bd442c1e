#pragma once
// The command handlers the command table dispatches to; each takes its parsed command, builds its
// whole output and prints nothing itself (pub and sub print progress while they run).

#include <string>

#include "app/command.h"
#include "app/command_output.h"
#include "base/result.h"

namespace zarvo {

CommandOutput run_pub(const Pub& command);
CommandOutput run_sub(const Sub& command);
CommandOutput run_sandbox_profile_init(const SandboxProfileInit& command);
CommandOutput run_sandbox_profile_check(const SandboxProfileCheck& command);
CommandOutput run_sandbox_profile_list(const SandboxProfileList& command);
CommandOutput run_sandbox_topic_map(const SandboxTopicMap& command);
CommandOutput run_config_check(const ConfigCheck& command);
CommandOutput run_doctor(const Doctor& command);
CommandOutput run_logs(const Logs& command);
CommandOutput run_service(const Service& command);
CommandOutput run_firewall(const Firewall& command);
CommandOutput run_version(const Version& command);
CommandOutput run_help(const Help& command);

// The topic pub and sub actually send: relative topics mapped into the user's namespace, raw ones as given.
// On failure, the finished output the command returns as its own; warnings about raw topics are dropped.
[[nodiscard]] Result<std::string, CommandOutput> resolve_mqtt_topic(const std::string& username,
                                                                    const std::string& topic, bool raw, bool subscribe);

}  // namespace zarvo
