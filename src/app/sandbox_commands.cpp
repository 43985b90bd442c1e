#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/commands.h"
#include "app/message_format.h"
#include "app/payload_source.h"
#include "base/process_guard.h"
#include "base/utf8.h"
#include "base/os_error.h"
#include "sandbox/profile_store.h"
#include "sandbox/topic_mapping.h"
#include "base/console.h"
#include "base/files.h"
#include "sandbox/exchange.h"

namespace {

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
    keep_out_of_core_dumps();
    const char* token = std::getenv(CREDENTIAL_TOKEN_VARIABLE);
    if (!token || *token == '\0') return std::nullopt;
    return std::string(token);
}

// The lines from "user=" to "credential_value=", shared by init and check.
std::string layout_lines(const ProfileLayout& layout, const std::filesystem::path& root) {
    return "user=" + layout.username + "\n" + "namespace=" + layout.topic_namespace + "\n" +
           "profile_root=" + display_path(root) + "\n" + "profile_dir=" + display_path(layout.profile_dir) + "\n" +
           "profile_file=" + display_path(layout.profile_file) + "\n" +
           "credential_file=" + display_path(layout.credential_file) + "\n" +
           "credential_state=" + (layout.credential_exists ? "present-redacted" : "missing") + "\n" +
           "credential_value=" + std::string(REDACTED_VALUE) + "\n";
}

// The profile holds the token: from here on the process must not be dumped.
Result<Profile, MqttError> load_profile(const std::string& username, const std::optional<std::string>& profile_root) {
    keep_out_of_core_dumps();
    return read_profile(username, chosen_profile_root(profile_root));
}

CommandOutput mqtt_failure(const MqttError& error) {
    return CommandOutput::failure("Error: " + error.message() + "\n");
}

// Progress goes out as it happens; a closed standard error must not stop the exchange.
void announce(const std::string& text) { (void)write_stderr(text); }

// Writes whole lines with one write(2); a reader that went away ends the command.
Result<void, MqttError> print_line(std::string_view line) {
    if (write_stdout(line)) return {};
    return unexpected(MqttError::output(os_error_text(errno)));
}

// The built-in host: plain TCP on 1883, or TLS on 8883 checked against the system store or the CA file.
BrokerAddress sandbox_broker(bool tls, const std::optional<std::string>& cafile) {
    const std::string host(SANDBOX_BROKER_HOST);
    if (!tls && !cafile) return {host, SANDBOX_BROKER_PORT, std::nullopt};
    return {host, SANDBOX_BROKER_TLS_PORT, TlsSettings{host, cafile.value_or("")}};
}

// The report of a payload from a file or standard input: its source and size in place of the payload.
std::string source_report(const std::string& published, const std::string& topic, const std::string& source,
                          std::uint64_t bytes, const BrokerAddress& broker) {
    return "published=" + published + "\ntopic.mapped=" + topic + "\nsource=" + source +
           "\nbytes=" + std::to_string(bytes) + "\nbroker=" + broker.host + ":" + std::to_string(broker.port) + "\n";
}

// "Reconnecting in 2.3 s: <why>", the wait in tenths of a second.
void announce_reconnect(std::chrono::milliseconds delay, const MqttError& why) {
    const auto tenths = (delay.count() + 50) / 100;
    announce("Reconnecting in " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
             " s: " + why.message() + "\n");
}

}  // namespace

Result<std::string, CommandOutput> resolve_mqtt_topic(const std::string& username, const std::string& topic, bool raw,
                                                      bool subscribe) {
    auto mapped = map_topic(username, topic, raw, subscribe);
    if (!mapped) return unexpected(invalid_topic(mapped.error()));
    return std::move(mapped->topic);
}

CommandOutput run_sandbox_profile_init(const SandboxProfileInit& command) {
    const auto root = chosen_profile_root(command.profile_root);
    const auto initialized =
        init_profile(command.username, root, {command.client_id, token_from_environment(), command.force});
    if (!initialized) {
        const auto text = initialized.error().message();
        return CommandOutput::failure("Error: Unable to initialize sandbox profile\n\n" + text + "\n");
    }
    return CommandOutput::success("sandbox.profile=initialized\n" + layout_lines(initialized->layout, root) +
                                  "wrote_credentials=" + (initialized->wrote_credentials ? "true" : "false") + "\n" +
                                  "log_dir=" + display_path(initialized->layout.log_dir) + "\n");
}

CommandOutput run_sandbox_profile_check(const SandboxProfileCheck& command) {
    const auto root = chosen_profile_root(command.profile_root);
    const auto layout = profile_layout(command.username, root);
    if (!layout) return CommandOutput::failure("Error: Invalid sandbox profile\n\n" + layout.error().message() + "\n");
    return CommandOutput::success("sandbox.profile=ok\n" + layout_lines(*layout, root) +
                                  "log_dir=" + display_path(layout->log_dir) + "\n");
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
                      "\ncredential_state=" + (profile.credential_exists ? "present-redacted" : "missing") + "\n";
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
    out += std::string("topic.mode=") + (command.subscribe ? "subscribe" : "publish") + "\n";
    out += std::string("topic.raw=") + (command.raw ? "true" : "false") + "\n";
    for (const auto& warning : mapped->warnings) out += "topic.warning=" + warning.message() + "\n";
    return CommandOutput::success(std::move(out));
}

namespace {

// What pub and sub need before connecting: the topic they send, then the profile with the token, or
// the finished output of the check that failed first.
struct Exchange {
    std::string topic;
    Profile profile;
};

Result<Exchange, CommandOutput> prepare_exchange(const std::string& username, const std::string& topic, bool raw,
                                                 bool subscribe, const std::optional<std::string>& profile_root) {
    TRY_ASSIGN(resolved, resolve_mqtt_topic(username, topic, raw, subscribe));
    auto profile = load_profile(username, profile_root);
    if (!profile) return unexpected(mqtt_failure(profile.error()));
    return Exchange{std::move(resolved), std::move(profile).value()};
}

// The will as the CONNECT carries it, its topic mapped as the command's own; nothing without --will-topic.
template <class Cmd>
Result<std::optional<MqttWill>, CommandOutput> will_of(const Cmd& command) {
    if (!command.will_topic) return std::optional<MqttWill>{};
    TRY_ASSIGN(topic, resolve_mqtt_topic(command.username, *command.will_topic, command.raw, false));
    // A raw will topic skips the wildcard check; refused as a publish to it would be.
    if (!zarvo::mqtt::Client::can_publish_to(topic)) {
        return unexpected(mqtt_failure(MqttError::from(zarvo::mqtt::RequestRefused{})));
    }
    return std::optional<MqttWill>{MqttWill{std::move(topic), command.will_message.value_or(""),
                                            command.will_qos.value_or(0), command.will_retain}};
}

// What pub and sub set alike on their connection.
template <class Cmd>
void apply_session_options(MqttOptions& options, const Cmd& command, std::optional<MqttWill> will) {
    options.keep_alive_s = command.keepalive_s;
    // The client id stays the same from run to run, so a broker that keeps sessions finds this one again.
    options.clean_session = !command.session;
    options.will = std::move(will);
}

// Rendered lines written at once at most. Large enough that a full read of small messages still
// leaves in one write; bounded, so a broker faster than standard output waits in the socket, not in memory.
constexpr std::size_t SUB_OUTPUT_BATCH = 256 * 1024;

}  // namespace

CommandOutput run_pub(const Pub& command) {
    auto will = will_of(command);
    if (!will) return std::move(will).error();
    auto ready = prepare_exchange(command.username, command.topic, command.raw, false, command.profile_root);
    if (!ready) return std::move(ready).error();
    const std::string& topic = ready->topic;
    const Profile& profile = ready->profile;
    const BrokerAddress broker = sandbox_broker(command.tls, command.cafile);
    MqttOptions options = make_options(profile, broker, "-pub", command.client_id);
    apply_session_options(options, command, std::move(will).value());
    const Delivery delivery{command.qos, command.retain};
    if (command.stdin_lines) {
        const double rate = command.rate.value_or(SANDBOX_MAX_MESSAGES_PER_S);
        if (rate > SANDBOX_MAX_MESSAGES_PER_S) {
            announce("Warning: --rate " + command.rate_text + " is above the hosted broker's limit of " +
                     std::to_string(SANDBOX_MAX_MESSAGES_PER_S) + " msg/s\n");
        }
        StdinLines lines;
        auto sent = publish_stream(
            options, topic, [&lines](std::chrono::milliseconds wait) { return lines.next(wait); }, delivery, rate,
            command.reconnect ? ReconnectNotice(announce_reconnect) : ReconnectNotice());
        if (!sent) return CommandOutput::failure("Error: " + sent.error().message() + "\n");
        return CommandOutput::success(
            source_report(std::to_string(*sent), topic, "stdin-lines", lines.bytes(), broker));
    }
    std::string payload_store;
    if (command.file) {
        auto read = read_file(*command.file, SANDBOX_MAX_PACKET_SIZE, FifoWriter::Awaited);
        if (!read) {
            return mqtt_failure(
                MqttError::input("failed to read " + display_path(*command.file) + ": " + read.error().message()));
        }
        payload_store = std::move(read).value();
    } else if (command.stdin_whole) {
        auto read = read_stdin_whole();
        if (!read) return mqtt_failure(read.error());
        payload_store = std::move(read).value();
    }
    const std::string& payload = command.message_given ? command.message : payload_store;
    if (command.loop) {
        announce("Looping publish to " + topic + " every " + std::to_string(command.interval_ms) +
                 "ms \u2014 Ctrl+C to stop\n");
        const std::string line = "published: " + topic + "\n";
        return mqtt_failure(publish_loop(
            options, topic, payload, command.interval_ms, [&line] { return print_line(line); }, delivery));
    }
    if (auto sent = publish(options, topic, payload, delivery); !sent) return mqtt_failure(sent.error());
    if (command.file) {
        return CommandOutput::success(
            source_report("true", topic, "file:" + display_path(*command.file), payload.size(), broker));
    }
    if (command.stdin_whole)
        return CommandOutput::success(source_report("true", topic, "stdin", payload.size(), broker));
    return CommandOutput::success("published=true\ntopic.mapped=" + topic + "\nmessage=" + lossy_utf8(command.message) +
                                  "\nbroker=" + broker.host + ":" + std::to_string(broker.port) + "\n");
}

CommandOutput run_sub(const Sub& command) {
    auto will = will_of(command);
    if (!will) return std::move(will).error();
    auto ready = prepare_exchange(command.username, command.topic, command.raw, true, command.profile_root);
    if (!ready) return std::move(ready).error();
    const std::string& topic = ready->topic;
    const Profile& profile = ready->profile;
    announce("Subscribing to " + topic + " \u2014 Ctrl+C to stop\n");
    const MessageFormat format = command.json         ? MessageFormat::Json
                                 : command.show_topic ? MessageFormat::ShowTopic
                                                      : MessageFormat::Payload;
    // The lines of the messages at hand, written in one write before the subscriber waits, or once they
    // fill a batch; reused, so a message costs no allocation once it has grown.
    std::string lines;
    const auto print_lines = [&lines]() -> Result<void, MqttError> {
        auto printed = print_line(lines);
        lines.clear();
        return printed;
    };
    const auto gather_line = [&lines, &print_lines, format](const Message& message) -> Result<void, MqttError> {
        append_message_line(lines, message, format);
        if (lines.size() >= SUB_OUTPUT_BATCH) return print_lines();
        return {};
    };
    MqttOptions options = make_options(profile, sandbox_broker(command.tls, command.cafile), "-sub", command.client_id);
    apply_session_options(options, command, std::move(will).value());
    const ReconnectNotice reconnect = command.reconnect ? ReconnectNotice(announce_reconnect) : ReconnectNotice();
    if (auto received =
            subscribe(options, topic, command.count, gather_line, command.qos, command.wait_ms, print_lines, reconnect);
        !received) {
        return mqtt_failure(received.error());
    }
    return CommandOutput::success("");
}
