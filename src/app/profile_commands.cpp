#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/commands.h"
#include "base/console.h"
#include "base/process_guard.h"
#include "base/utf8.h"
#include "sandbox/connection.h"
#include "sandbox/profile_store.h"
#include "sandbox/topic_mapping.h"

namespace zarvo {

namespace {

// raw_topic is not told about `subscribe`, so with `raw` set that flag has no effect on the
// mapping.
Result<MappedTopic, TopicError> map_topic(const std::string& username, const std::string& topic, bool raw,
                                          bool subscribe) {
    return raw ? raw_topic(username, topic) : map_relative_topic(username, topic, subscribe);
}

CommandOutput invalid_topic(const TopicError& error) {
    return CommandOutput::failure("Error: Invalid topic\n\n" + error.message() + "\n");
}

// An unset or empty variable means no token; any other value goes to the profile store, which refuses one
// it could not store for use. Once it is taken, the process must not be dumped.
std::optional<std::string> token_from_environment() {
    // Runs before the variable is looked at, so no copy of the token is made while a dump is still
    // possible; it therefore also runs when no token is set.
    keep_out_of_core_dumps();
    const char* token = std::getenv(CREDENTIAL_TOKEN_VARIABLE);
    // getenv returns null for an unset variable, so the null test must come before the first
    // character is read.
    if (!token || *token == '\0') return std::nullopt;
    // Copied because the storage behind getenv may change when the environment does.
    return std::string(token);
}

// The lines from "user=" to "credential_value=", shared by init and check.
std::string layout_lines(const ProfileLayout& layout, const std::filesystem::path& root) {
    // The value line is the same constant whether or not a credential exists; only
    // credential_state tells the two apart.
    return "user=" + layout.username + "\n" + "namespace=" + layout.topic_namespace + "\n" +
           "profile_root=" + display_path(root) + "\n" + "profile_dir=" + display_path(layout.profile_dir) + "\n" +
           "profile_file=" + display_path(layout.profile_file) + "\n" +
           "credential_file=" + display_path(layout.credential_file) + "\n" +
           "credential_state=" + (layout.credential_exists ? "present-redacted" : "missing") + "\n" +
           "credential_value=" + std::string(REDACTED_VALUE) + "\n";
}

// The stored connection, for a profile that has one: where pub and sub go without options of their own,
// and the MQTT level they speak when the profile stores one.
std::string connection_lines(const StoredConnection& stored) {
    std::string lines;
    if (stored.names_transport()) {
        const Connection connection = with_stored_connection({}, stored);
        lines += "broker=" + broker_text(broker_address(connection, stored)) + "\n";
        lines += std::string("tls=") + (stored.tls ? "true" : "false") + "\n";
        if (stored.cafile) lines += "cafile=" + *stored.cafile + "\n";
        lines += std::string("websocket=") + (stored.websocket ? "true" : "false") + "\n";
    }
    if (stored.mqtt_version) lines += "mqtt_version=" + std::string(mqtt_version_text(*stored.mqtt_version)) + "\n";
    return lines;
}

}  // namespace

// On failure the error is a complete CommandOutput, which the caller can return as it stands.
// Warnings from the mapping are dropped here; run_sandbox_topic_map is the one that prints them.
Result<std::string, CommandOutput> resolve_mqtt_topic(const std::string& username, const std::string& topic, bool raw,
                                                      bool subscribe) {
    auto mapped = map_topic(username, topic, raw, subscribe);
    if (!mapped) return unexpected(invalid_topic(mapped.error()));
    return std::move(mapped->topic);
}

CommandOutput run_sandbox_profile_init(const SandboxProfileInit& command) {
    const auto root = chosen_profile_root(command.profile_root);
    const auto initialized = init_profile(
        command.username, root, {command.client_id, token_from_environment(), command.force, command.connection});
    if (!initialized) {
        const auto text = initialized.error().message();
        return CommandOutput::failure("Error: Unable to initialize sandbox profile\n\n" + text + "\n");
    }
    return CommandOutput::success("sandbox.profile=initialized\n" + layout_lines(initialized->layout, root) +
                                  "wrote_credentials=" + (initialized->wrote_credentials ? "true" : "false") + "\n" +
                                  "log_dir=" + display_path(initialized->layout.log_dir) + "\n" +
                                  connection_lines(initialized->connection));
}

CommandOutput run_sandbox_profile_check(const SandboxProfileCheck& command) {
    const auto root = chosen_profile_root(command.profile_root);
    const auto layout = profile_layout(command.username, root);
    if (!layout) return CommandOutput::failure("Error: Invalid sandbox profile\n\n" + layout.error().message() + "\n");
    // A connection pub and sub would refuse is refused here in the same words.
    const auto stored = read_stored_connection(*layout);
    if (!stored) return CommandOutput::failure("Error: Invalid sandbox profile\n\n" + stored.error().message() + "\n");
    return CommandOutput::success("sandbox.profile=ok\n" + layout_lines(*layout, root) +
                                  "log_dir=" + display_path(layout->log_dir) + "\n" + connection_lines(*stored));
}

// One block per readable profile, an empty line between blocks; a profile that cannot be read is named on
// standard error and makes the status 1, the others are still listed.
CommandOutput run_sandbox_profile_list(const SandboxProfileList& command) {
    const auto root = chosen_profile_root(command.profile_root);
    const auto list = list_profiles(root);
    if (!list) {
        return CommandOutput::failure("Error: Unable to list sandbox profiles\n\n" + list.error().message() + "\n");
    }
    CommandOutput output;
    for (const auto& profile : list->profiles) {
        if (!output.out.empty()) output.out += "\n";
        output.out += "user=" + profile.username + "\nnamespace=" + profile.topic_namespace +
                      "\nclient_id=" + profile.client_id +
                      "\ncredential_state=" + (profile.credential_exists ? "present-redacted" : "missing") + "\n" +
                      connection_lines(profile.connection);
    }
    for (const auto& skipped : list->skipped) {
        std::string reason = skipped.reason;
        if (!reason.empty() && reason.back() == '\n') reason.pop_back();
        output.err +=
            "Error: skipped sandbox profile " + printable_text(skipped.profile_file.native()) + ": " + reason + "\n";
    }
    output.exit_code = list->skipped.empty() ? 0 : 1;
    return output;
}

CommandOutput run_sandbox_topic_map(const SandboxTopicMap& command) {
    const auto mapped = map_topic(command.username, command.topic, command.raw, command.subscribe);
    if (!mapped) return invalid_topic(mapped.error());
    std::string out = "topic.mapped=" + mapped->topic + "\n";
    // The mode echoes the command's flag, also for a raw topic, where the flag did not influence
    // the mapping.
    out += std::string("topic.mode=") + (command.subscribe ? "subscribe" : "publish") + "\n";
    out += std::string("topic.raw=") + (command.raw ? "true" : "false") + "\n";
    // Warnings go to standard output as further key=value lines, one each, and do not turn the
    // result into a failure.
    for (const auto& warning : mapped->warnings) out += "topic.warning=" + warning.message() + "\n";
    return CommandOutput::success(std::move(out));
}

}  // namespace zarvo
