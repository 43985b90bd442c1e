/*
 * Maps topics into a user's sandbox and initializes or checks that user's profile, reporting
 * results as key=value lines. The topic map command and the topic lookup used by pub and sub go
 * through one mapping function, so equal input gives an equal topic in all three. Init and check
 * likewise share the root choice and the layout lines. The credential itself is not among the
 * printed values, only whether it exists.
 */
#include <cstdlib>

#include "commands.h"
#include "os_text.h"
#include "process_guard.h"
#include "sandbox/profile_init.h"
#include "sandbox/topic_mapping.h"
#include "topic_resolution.h"

namespace {

Result<MappedTopic, TopicError> map_topic(const std::string& username, const std::string& topic, bool raw,
                                          bool subscribe) {
    // A raw topic is handled without the subscribe flag, so the flag affects relative topics only.
    return raw ? raw_topic(username, topic) : map_relative_topic(username, topic, subscribe);
}

CommandOutput invalid_topic(const TopicError& error) {
    return CommandOutput::failure("Error: Invalid topic\n\n" + error.message() + "\n");
}

std::filesystem::path chosen_root(const std::optional<std::string>& profile_root) {
    // An explicit path wins even when it is empty; the default applies only when the option was
    // absent. run_pub and run_sub choose in the same way, so they look where init wrote, given the
    // same option.
    return profile_root ? std::filesystem::path(*profile_root) : default_profile_root();
}

// Only a set, non-empty, UTF-8 value counts as a token; once it is taken, the process must not be dumped.
std::optional<std::string> token_from_environment() {
    keep_out_of_core_dumps();
    const char* token = std::getenv("ZARVO_SANDBOX_CREDENTIAL_TOKEN");
    if (!token || *token == '\0' || !is_valid_utf8(token)) return std::nullopt;
    // Copied at once, because the environment's own buffer may change with later changes to the
    // environment.
    return std::string(token);
}

// The lines from "user=" to "credential_value=", shared by init and check.
std::string layout_lines(const ProfileLayout& layout, const std::filesystem::path& root) {
    return "user=" + layout.username + "\n" +
           "namespace=" + layout.topic_namespace + "\n" +
           "profile_root=" + display_path(root) + "\n" +
           "profile_dir=" + display_path(layout.profile_dir) + "\n" +
           "profile_file=" + display_path(layout.profile_file) + "\n" +
           "credential_file=" + display_path(layout.credential_file) + "\n" +
           "credential_state=" + (layout.credential_exists ? "present-redacted" : "missing") + "\n" +
           "credential_value=[redacted]\n";
}

}  // namespace

Result<std::string, CommandOutput> resolve_mqtt_topic(const std::string& username, const std::string& topic, bool raw,
                                                      bool subscribe) {
    auto mapped = map_topic(username, topic, raw, subscribe);
    // Turned into finished output here, so pub and sub report a bad topic in the same words as
    // `sandbox topic map`. Mapping warnings are not passed on; only that command prints them.
    if (!mapped) return unexpected(invalid_topic(mapped.error()));
    return std::move(mapped->topic);
}

CommandOutput run_sandbox_profile_init(const std::string& username, const std::optional<std::string>& profile_root,
                                       std::optional<std::string> client_id, bool force) {
    const auto root = chosen_root(profile_root);
    // The token comes from the environment alone, as no option carries it, and an absent one is
    // passed on as nullopt.
    const auto initialized = init_profile(username, root, {std::move(client_id), token_from_environment(), force});
    if (!initialized) {
        const auto text = initialized.error().message();
        return CommandOutput::failure("Error: Unable to initialize sandbox profile\n\n" + text + "\n");
    }
    return CommandOutput::success("sandbox.profile=initialized\n" + layout_lines(initialized->layout, root) +
                                  "wrote_credentials=" + (initialized->wrote_credentials ? "true" : "false") + "\n" +
                                  "log_dir=" + display_path(initialized->layout.log_dir) + "\n");
}

CommandOutput run_sandbox_profile_check(const std::string& username, const std::optional<std::string>& profile_root) {
    const auto root = chosen_root(profile_root);
    const auto layout = profile_layout(username, root);
    // Fails only when the layout cannot be formed. A missing credential still counts as ok and
    // shows up as credential_state=missing.
    if (!layout) return CommandOutput::failure("Error: Invalid sandbox profile\n\n" + layout.error().message() + "\n");
    return CommandOutput::success("sandbox.profile=ok\n" + layout_lines(*layout, root) + "log_dir=" +
                                  display_path(layout->log_dir) + "\n");
}

CommandOutput run_sandbox_topic_map(const std::string& username, const std::string& topic, bool raw, bool subscribe) {
    const auto mapped = map_topic(username, topic, raw, subscribe);
    if (!mapped) return invalid_topic(mapped.error());
    std::string out = "topic.mapped=" + mapped->topic + "\n";
    // The explicit std::string is needed: a literal plus the conditional's result would be two
    // pointers, which cannot be added.
    out += std::string("topic.mode=") + (subscribe ? "subscribe" : "publish") + "\n";
    out += std::string("topic.raw=") + (raw ? "true" : "false") + "\n";
    // One line per warning and none when there are none, so the first three lines keep their
    // places.
    for (const auto& warning : mapped->warnings) out += "topic.warning=" + warning.message() + "\n";
    return CommandOutput::success(std::move(out));
}
