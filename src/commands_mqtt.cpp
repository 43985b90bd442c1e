/*
 * Carries out pub and sub against the sandbox broker in a fixed order: map the topic, load the
 * user's profile, then publish or subscribe. Each step returns early with a finished
 * CommandOutput, so a bad topic is reported before the profile is touched. Running notices go to
 * standard error, apart from the returned result.
 */
#include <filesystem>
#include <string>

#include "commands.h"
#include "console.h"
#include "mqtt/exchange.h"
#include "mqtt/options.h"
#include "mqtt/profile.h"
#include "os_text.h"
#include "process_guard.h"
#include "sandbox/profile_layout.h"
#include "topic_resolution.h"

namespace {

CommandOutput mqtt_failure(const MqttError& error) { return CommandOutput::failure("Error: " + error.message() + "\n"); }

// The profile holds the token: from here on the process must not be dumped.
Result<Profile, MqttError> load_profile(const std::string& username, const std::optional<std::string>& profile_root) {
    // Has to precede the read, or the token would be in memory while dumps are still possible.
    keep_out_of_core_dumps();
    return read_profile(username, profile_root ? std::filesystem::path(*profile_root) : default_profile_root());
}

// Progress goes out as it happens; a closed standard error must not stop the exchange.
void announce(const std::string& text) { (void)write_stderr(text); }

}  // namespace

CommandOutput run_pub(const std::string& username, const std::string& topic, const std::string& message, bool raw,
                      const std::optional<std::string>& profile_root, bool loop, std::uint64_t interval_ms) {
    auto resolved = resolve_mqtt_topic(username, topic, raw, false);
    // The error is already a CommandOutput with its text in place, so it is passed on without the
    // MQTT wrapping.
    if (!resolved) return std::move(resolved).error();
    auto profile = load_profile(username, profile_root);
    if (!profile) return mqtt_failure(profile.error());
    if (loop) {
        announce("Looping publish to " + *resolved + " every " + std::to_string(interval_ms) +
                 "ms \u2014 Ctrl+C to stop\n");
        // The loop's return value goes straight into the failure output, so this branch has no
        // success result.
        return mqtt_failure(
            publish_loop(*profile, *resolved, message, SANDBOX_BROKER_HOST, SANDBOX_BROKER_PORT, interval_ms));
    }
    if (auto sent = publish(*profile, *resolved, message, SANDBOX_BROKER_HOST, SANDBOX_BROKER_PORT); !sent) {
        return mqtt_failure(sent.error());
    }
    // The broker call gets the message's exact bytes; only this printed copy has invalid UTF-8
    // replaced.
    return CommandOutput::success("published=true\ntopic.mapped=" + *resolved + "\nmessage=" + lossy_utf8(message) +
                                  "\nbroker=" + std::string(SANDBOX_BROKER_HOST) + ":" +
                                  std::to_string(SANDBOX_BROKER_PORT) + "\n");
}

CommandOutput run_sub(const std::string& username, const std::string& topic, bool raw,
                      const std::optional<std::string>& profile_root, std::optional<std::uint32_t> count) {
    // The last argument asks for subscribe mapping, where run_pub passes false.
    auto resolved = resolve_mqtt_topic(username, topic, raw, true);
    if (!resolved) return std::move(resolved).error();
    auto profile = load_profile(username, profile_root);
    if (!profile) return mqtt_failure(profile.error());
    announce("Subscribing to " + *resolved + " \u2014 Ctrl+C to stop\n");
    if (auto received = subscribe(*profile, *resolved, SANDBOX_BROKER_HOST, SANDBOX_BROKER_PORT, count); !received) {
        return mqtt_failure(received.error());
    }
    return CommandOutput::success("");
}
