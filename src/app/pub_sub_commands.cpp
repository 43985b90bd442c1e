#include <cerrno>
#include <string>
#include <unistd.h>

#include "app/app.h"
#include "app/commands.h"
#include "app/connection_options.h"
#include "app/connection_debug.h"
#include "app/message_format.h"
#include "app/packet_debug.h"
#include "app/payload_source.h"
#include "app/stream_feedback.h"
#include "base/console.h"
#include "base/ending_signals.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/process_guard.h"
#include "base/utf8.h"
#include "mqtt/options.h"
#include "mqtt/tls_session.h"
#include "mqtt/topic_rules.h"
#include "sandbox/connection.h"
#include "sandbox/exchange.h"
#include "sandbox/line_stream.h"
#include "sandbox/profile_store.h"
#include "sandbox/subscription.h"
#include "sandbox/topic_mapping.h"

namespace zarvo {

namespace {

// The payload format indicator of a payload that is UTF-8 text.
constexpr std::uint8_t UTF8_PAYLOAD = 1;

// The profile holds the token: from here on the process must not be dumped.
Result<Profile, ProfileError> load_profile(const std::string& username,
                                           const std::optional<std::string>& profile_root) {
    keep_out_of_core_dumps();
    return read_profile(username, chosen_profile_root(profile_root));
}

CommandOutput mqtt_failure(const ExchangeError& error) {
    return CommandOutput::failure("Error: " + error.message() + "\n");
}

// Progress goes out as it happens; a closed standard error must not stop the exchange.
void announce(const std::string& text) { (void)write_stderr(text); }

// Writes whole lines with one write(2); a reader that went away ends the command.
Result<void, ExchangeError> print_line(std::string_view line) {
    if (write_stdout(line)) return {};
    return unexpected(ExchangeError::output(os_error_text(errno)));
}

// A subscriber's output that failed with `error`: a reader that has gone (EPIPE, the process ignoring
// SIGPIPE) ends the subscription cleanly; anything else is an error.
ExchangeError sub_output_error(int error) {
    if (error == EPIPE) return ExchangeError::reader_gone(os_error_text(error));
    return ExchangeError::output(os_error_text(error));
}

// The report of a payload from a file or standard input: its source and size in place of the payload.
std::string source_report(const std::string& published, const std::string& topic, const std::string& source,
                          std::uint64_t bytes, const BrokerAddress& broker) {
    return "published=" + published + "\ntopic.mapped=" + topic + "\nsource=" + source +
           "\nbytes=" + std::to_string(bytes) + "\nbroker=" + broker_text(broker) + "\n";
}

// The payload of a file or of all of standard input, read before connecting.
Result<std::string, ExchangeError> read_whole_payload(const PayloadSource& source) {
    const auto* file = std::get_if<PayloadFile>(&source);
    if (!file) return read_stdin_whole();
    auto read = read_file(file->path, SANDBOX_MAX_PACKET_SIZE, FifoWriter::Awaited);
    if (!read)
        return unexpected(
            ExchangeError::input("failed to read " + display_path(file->path) + ": " + read.error().message()));
    return std::move(read).value();
}

// Standard input a line at a time, each line its own message over one connection.
// "Reconnecting in 2.3 s: <why>", the wait in tenths of a second.
void announce_reconnect(std::chrono::milliseconds delay, const ExchangeError& why) {
    const auto tenths = (delay.count() + 50) / 100;
    announce("Reconnecting in " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
             " s: " + why.message() + "\n");
}

// At MQTT 5 a broker makes up the client id of a CONNECT with an empty one and says which: the user learns
// it, once per connection that brings a new one, through `write`; the other steps go on as before. Under
// 3.1.1 no broker tells, and with an id of our own none is made up: no observer is added, so a connection
// costs what it did.
void show_assigned_client_id(MqttOptions& options, const DebugWriter& write) {
    if (options.protocol_version != zarvo::mqtt::ProtocolVersion::V5 || !options.client_id.empty()) return;
    options.step_observer = [next = std::move(options.step_observer), write,
                             shown = std::optional<std::string>()](const zarvo::mqtt::ConnectionStep& step) mutable {
        const auto* accepted = std::get_if<zarvo::mqtt::ConnectionAccepted>(&step.what);
        if (accepted && accepted->broker && accepted->broker->assigned_client_id &&
            accepted->broker->assigned_client_id != shown) {
            shown = accepted->broker->assigned_client_id;
            write("client id assigned by the broker: " + printable_text(*shown, Backslash::Escaped) + "\n");
        }
        if (next) next(step);
    };
}

// What pub and sub need before connecting: the topic they send, then the profile with the token, and the
// connection the command line and the profile make together, or the finished output of the check that
// failed first.
struct Exchange {
    std::string topic;
    Profile profile;
    Connection connection;
    BrokerAddress broker;
};

// A connection error names a profile's own broker, which the texts of the built-in host's never had to.
ExchangeError for_broker(const ExchangeError& error, const Exchange& exchange) {
    if (!exchange.profile.connection.broker) return error;
    return error.naming_broker(broker_text(exchange.broker));
}

// Once, when connections keep ending soon after the broker accepts them.
TakeoverNotice takeover_notice(const std::string& client_id) {
    return [client_id] {
        if (client_id.empty()) {
            announce("Warning: connections keep ending soon after the broker accepts them\n");
            return;
        }
        announce(
            "Warning: connections keep ending soon after the broker accepts them; another client with client id '" +
            printable_text(client_id, Backslash::Escaped) +
            "' is likely taking them over: give each running command its own --client-id\n");
    };
}

CommandOutput publish_lines(MqttOptions options, const std::string& topic, const Pub& command, const Delivery& delivery,
                            const PubStream& stream, const Exchange& exchange) {
    const double rate = stream.rate ? stream.rate->per_s : SANDBOX_MAX_MESSAGES_PER_S;
    if (rate > SANDBOX_MAX_MESSAGES_PER_S) {
        announce("Warning: --rate " + stream.rate->typed + " is above the hosted broker's limit of " +
                 std::to_string(SANDBOX_MAX_MESSAGES_PER_S) + " msg/s\n");
    }
    StdinLines lines;
    const EndingSignals interrupt;
    StreamProgress progress(StreamProgress::wanted());
    // The trace goes above the progress line, never onto it.
    const DebugWriter above = [&progress](std::string_view line) { progress.write_above(line); };
    if (progress.active()) {
        if (command.connection.debug)
            options.observer = packet_debug_observer(above, exchange.connection.protocol_version);
        options.step_observer = command.connection.debug ? connection_debug_observer(above) : nullptr;
        show_assigned_client_id(options, above);
    }
    StreamWatch watch;
    watch.stop = [&interrupt] { return interrupt.caught() != 0; };
    if (progress.active()) watch.progress = [&progress](const StreamCounts& counts) { progress.show(counts); };
    const auto reconnecting = [&progress](std::chrono::milliseconds delay, const ExchangeError& why) {
        progress.clear();
        announce_reconnect(delay, why);
    };
    const TakeoverNotice taken_over = [&progress, notice = takeover_notice(options.client_id)] {
        progress.clear();
        notice();
    };
    const bool utf8_only = delivery.properties.payload_format == UTF8_PAYLOAD;
    std::uint64_t read = 0;
    const auto source = [&](std::chrono::milliseconds wait) -> Result<SourcedLine, ExchangeError> {
        ZARVO_TRY_ASSIGN(next, lines.next(wait));
        if (next.kind != SourcedLine::Kind::Line) return next;
        ++read;
        if (utf8_only && !is_valid_utf8(next.line)) {
            return unexpected(
                ExchangeError::input("--payload-format utf8: line " + std::to_string(read) + " is not UTF-8"));
        }
        return next;
    };
    auto sent = publish_stream(
        options, {.topic = topic,
                  .source = source,
                  .delivery = delivery,
                  .messages_per_s = rate,
                  .reconnect = command.connection.reconnect ? ReconnectNotice(reconnecting) : ReconnectNotice(),
                  .taken_over = taken_over,
                  .reconnect_trace = command.connection.debug ? reconnect_debug_trace(above) : ReconnectTrace(),
                  .watch = watch});
    progress.clear();
    if (const int signal = interrupt.caught()) {
        // What got through is all the user learns of a stream cut short; an error on the way out comes first.
        const std::uint64_t delivered = sent ? *sent : sent.error().delivered.value_or(0);
        const std::string error = sent ? "" : "Error: " + for_broker(sent.error().error, exchange).message() + "\n";
        announce(error + "lines delivered before the interruption: " + std::to_string(delivered) + "\n");
        EndingSignals::die_of(signal);
    }
    if (!sent) {
        const StreamError failed{for_broker(sent.error().error, exchange), sent.error().delivered};
        return CommandOutput::failure("Error: " + failed.message() + "\n");
    }
    return CommandOutput::success(
        source_report(std::to_string(*sent), topic, "stdin-lines", lines.bytes(), exchange.broker));
}

CommandOutput invalid_topic(const std::string& text) {
    return CommandOutput::failure("Error: Invalid topic\n\n" + text + "\n");
}

// A raw topic skips the mapping's wildcard rules; the ones the client would refuse to send are refused
// here, with their reason, before anything connects.
Result<void, CommandOutput> check_raw_topic(const std::string& topic, bool subscribe) {
    if (subscribe && !zarvo::mqtt::is_valid_filter(topic)) {
        return unexpected(invalid_topic(TopicError{TopicError::Kind::SubscribeWildcard, topic}.message()));
    }
    if (!subscribe && zarvo::mqtt::has_wildcard(topic)) {
        return unexpected(invalid_topic("a topic name may not hold '+' or '#': " + topic));
    }
    return {};
}

Result<Exchange, CommandOutput> prepare_exchange(const Connection& connection, const std::string& topic,
                                                 bool subscribe) {
    ZARVO_TRY_ASSIGN(resolved, resolve_mqtt_topic(connection.username, topic, connection.raw, subscribe));
    if (connection.raw) ZARVO_TRY(check_raw_topic(resolved, subscribe));
    auto profile = load_profile(connection.username, connection.profile_root);
    if (!profile) return unexpected(CommandOutput::failure("Error: " + profile.error().message() + "\n"));
    Connection joined = with_stored_connection(connection, profile->connection);
    // An MQTT 5 option typed without a level needs the profile's to be 5: the same usage error as when the
    // command line names 3.1.1, before anything connects.
    if (joined.mqtt5_option && joined.protocol_version != zarvo::mqtt::ProtocolVersion::V5) {
        return unexpected(usage_error(mqtt5_needed(*joined.mqtt5_option, subscribe ? "sub" : "pub")));
    }
    BrokerAddress broker = broker_address(joined, profile->connection);
    return Exchange{std::move(resolved), std::move(profile).value(), std::move(joined), std::move(broker)};
}

// A packet over the broker's limit would be refused once connected; it is refused before, in the same words.
Result<void, CommandOutput> within_packet_limit(std::uint64_t size) {
    if (size <= SANDBOX_MAX_PACKET_SIZE) return {};
    return unexpected(mqtt_failure(ExchangeError::from(zarvo::mqtt::SendOversize{size, SANDBOX_MAX_PACKET_SIZE})));
}

// The will as the CONNECT carries it, its topic mapped as the command's own; nothing without --will-topic.
Result<std::optional<MqttWill>, CommandOutput> will_of(const Connection& connection) {
    if (!connection.will) return std::optional<MqttWill>{};
    const MqttWill& will = *connection.will;
    ZARVO_TRY_ASSIGN(topic, resolve_mqtt_topic(connection.username, will.topic, connection.raw, false));
    if (connection.raw) ZARVO_TRY(check_raw_topic(topic, false));
    if (!zarvo::mqtt::Client::can_publish_to(topic)) {
        return unexpected(mqtt_failure(ExchangeError::from(zarvo::mqtt::RequestRefused{})));
    }
    // The broker publishes it as any message: one larger than a publish may be would end our own
    // subscribers, which refuse it, and could never be sent by pub.
    ZARVO_TRY(within_packet_limit(zarvo::mqtt::publish_packet_size(topic.size(), will.message.size(), will.qos)));
    MqttWill placed = will;
    placed.topic = std::move(topic);
    return std::optional<MqttWill>{std::move(placed)};
}

// The delivery as the PUBLISH carries it, its response topic placed as the command's topic is.
Result<Delivery, CommandOutput> delivery_of(const Pub& command) {
    Delivery delivery = command.delivery;
    auto& response_topic = delivery.properties.response_topic;
    if (!response_topic) return delivery;
    const Connection& connection = command.connection;
    ZARVO_TRY_ASSIGN(placed, resolve_mqtt_topic(connection.username, *response_topic, connection.raw, false));
    if (connection.raw) ZARVO_TRY(check_raw_topic(placed, false));
    response_topic = std::move(placed);
    return delivery;
}

// The library's options for the exchange's connection, with the will and the packet trace.
MqttOptions options_for(const Exchange& exchange, std::string_view suffix, std::optional<MqttWill> will) {
    const Connection& connection = exchange.connection;
    MqttOptions options = make_options(exchange.profile, exchange.broker, suffix, connection);
    if (connection.debug) {
        options.observer = packet_debug_observer({}, connection.protocol_version);
        options.step_observer = connection_debug_observer();
    }
    show_assigned_client_id(options, [](std::string_view line) { announce(std::string(line)); });
    options.will = std::move(will);
    return options;
}

// Rendered lines written at once at most. As large as one full read: the lines of a read of small messages
// still leave in one write, and a flood's batch costs no more resident memory than the read itself; bounded,
// so a broker faster than standard output waits in the socket, not in memory.
constexpr std::size_t SUB_OUTPUT_BATCH = zarvo::mqtt::RECEIVE_BUFFER_SIZE;
// Room for the line that crosses the batch's end: a flood's every batch ends with one, and growing the
// buffer then would leave each smaller buffer it had behind in the heap.
constexpr std::size_t SUB_OUTPUT_ROOM = SUB_OUTPUT_BATCH + 16 * 1024;

// The lines of the messages at hand, written in one write before the subscriber waits, or once they fill a
// batch; reused, so a message costs no allocation once it has grown. With --wait, a write that a reader
// holds back is bounded too: what the wait ends unwritten was never acknowledged to the broker.
class SubLines {
public:
    SubLines(const SubOutput& output, std::optional<std::uint64_t> wait_ms)
        : output_(output), wait_ms_(wait_ms), write_by_(wait_ms ? wait_end(*wait_ms) : std::nullopt) {
        lines_.reserve(SUB_OUTPUT_ROOM);
    }
    // The batch bound writes through `this`.
    SubLines(const SubLines&) = delete;
    SubLines& operator=(const SubLines&) = delete;
    SubLines(SubLines&&) = delete;
    SubLines& operator=(SubLines&&) = delete;
    ~SubLines() = default;

    Result<void, ExchangeError> gather(const Message& message) {
        if (!append_output(lines_, message, output_, batch_)) return spilled_;
        if (lines_.size() >= SUB_OUTPUT_BATCH) return write();
        return {};
    }

    Result<void, ExchangeError> write() {
        const bool written = write_by_ ? write_all_until(1, lines_, *write_by_) : write_stdout(lines_);
        const int error = errno;
        lines_.clear();
        if (written) return {};
        if (!write_by_ || error != ETIMEDOUT) return unexpected(sub_output_error(error));
        return unexpected(
            ExchangeError::output("still blocked when the wait of " + std::to_string(*wait_ms_) + " ms ended"));
    }

private:
    const SubOutput& output_;
    std::optional<std::uint64_t> wait_ms_;
    std::optional<std::chrono::steady_clock::time_point> write_by_;
    std::string lines_;
    // A message whose layout outgrows the room is written out in pieces as it is laid out.
    Result<void, ExchangeError> spilled_;
    const BatchBound batch_{SUB_OUTPUT_ROOM, [this] { return (spilled_ = write()).has_value(); }};
};

}  // namespace

namespace {

// What a single publish prints: the message, or the source and size of a payload read.
std::string once_report(const Pub& command, const std::string& topic, const std::string& payload,
                        const BrokerAddress& broker) {
    if (const auto* file = std::get_if<PayloadFile>(&command.payload)) {
        return source_report("true", topic, "file:" + display_path(file->path), payload.size(), broker);
    }
    if (!std::holds_alternative<MessageText>(command.payload)) {
        return source_report("true", topic, "stdin", payload.size(), broker);
    }
    return "published=true\ntopic.mapped=" + topic + "\nmessage=" + lossy_utf8(payload) +
           "\nbroker=" + broker_text(broker) + "\n";
}

// Publishes on a fresh connection every cycle until an error ends it.
CommandOutput publish_again(MqttOptions options, const std::string& topic, const std::string& payload,
                            const Delivery& delivery, const PubLoop& loop, const Exchange& exchange) {
    // Every cycle after the first resumes the TLS session of the one before it.
    if (options.tls) options.tls->sessions = std::make_shared<zarvo::mqtt::TlsSessionCache>();
    announce("Looping publish to " + topic + " every " + std::to_string(loop.interval_ms) +
             "ms \u2014 Ctrl+C to stop\n");
    const std::string line = "published: " + topic + "\n";
    const bool reconnect = exchange.connection.reconnect;
    const LoopReconnect again{.notice = reconnect ? ReconnectNotice(announce_reconnect) : ReconnectNotice(),
                              .taken_over = takeover_notice(options.client_id),
                              .trace = exchange.connection.debug ? reconnect_debug_trace() : ReconnectTrace()};
    return mqtt_failure(for_broker(
        publish_loop(
            options, topic, payload, loop.interval_ms, [&line] { return print_line(line); }, delivery, again),
        exchange));
}

}  // namespace

CommandOutput run_pub(const Pub& command) {
    auto will = will_of(command.connection);
    if (!will) return std::move(will).error();
    auto ready = prepare_exchange(command.connection, command.topic, false);
    if (!ready) return std::move(ready).error();
    auto placed = delivery_of(command);
    if (!placed) return std::move(placed).error();
    const Delivery& delivery = *placed;
    const std::string& topic = ready->topic;
    MqttOptions options = options_for(*ready, "-pub", std::move(will).value());
    if (const auto* stream = std::get_if<PubStream>(&command.mode)) {
        // Only a session the broker keeps through a cut tells whether a QoS 2 line whose PUBCOMP did not
        // come was delivered: resumed, the exchange completes and the line arrives once.
        if (command.connection.reconnect && command.delivery.qos == 2) {
            options.clean_session = false;
            options.session_expiry_s = kept_session_expiry(ready->connection, false);
        }
        return publish_lines(std::move(options), topic, command, delivery, *stream, *ready);
    }
    std::string read;
    if (!std::holds_alternative<MessageText>(command.payload)) {
        auto whole = read_whole_payload(command.payload);
        if (!whole) return mqtt_failure(whole.error());
        read = std::move(whole).value();
    }
    const auto* message = std::get_if<MessageText>(&command.payload);
    const std::string& payload = message ? message->text : read;
    const std::uint8_t qos = command.delivery.qos;
    if (auto fits = within_packet_limit(zarvo::mqtt::publish_packet_size(topic.size(), payload.size(), qos)); !fits) {
        return std::move(fits).error();
    }
    if (delivery.properties.payload_format == UTF8_PAYLOAD && !is_valid_utf8(payload)) {
        return mqtt_failure(ExchangeError::input("--payload-format utf8: the payload is not UTF-8"));
    }
    if (const auto* loop = std::get_if<PubLoop>(&command.mode)) {
        return publish_again(std::move(options), topic, payload, delivery, *loop, *ready);
    }
    if (auto sent = publish(options, topic, payload, delivery); !sent) {
        return mqtt_failure(for_broker(sent.error(), *ready));
    }
    return CommandOutput::success(once_report(command, topic, payload, ready->broker));
}

namespace {

// Clearing stays inside the user's namespace, as every publish does.
RetainedHandling retained_handling(const Sub& command) {
    RetainedHandling handling;
    if (command.retained == RetainedChoice::SkipRetained) handling.keep = RetainedHandling::Keep::Skip;
    if (command.retained == RetainedChoice::OnlyRetained) handling.keep = RetainedHandling::Keep::Only;
    if (command.remove_retained) handling.clear_at_or_below = sandbox_namespace(command.connection.username);
    return handling;
}

}  // namespace

CommandOutput run_sub(const Sub& command) {
    auto will = will_of(command.connection);
    if (!will) return std::move(will).error();
    auto ready = prepare_exchange(command.connection, command.topic, true);
    if (!ready) return std::move(ready).error();
    const std::string& topic = ready->topic;
    if (auto fits = within_packet_limit(zarvo::mqtt::subscribe_packet_size(topic.size())); !fits) {
        return std::move(fits).error();
    }
    announce("Subscribing to " + printable_text(topic, Backslash::Escaped) + " \u2014 Ctrl+C to stop\n");
    SubLines lines(command.output, command.wait_ms);
    const MqttOptions options = options_for(*ready, "-sub", std::move(will).value());
    const ReconnectNotice reconnect =
        command.connection.reconnect ? ReconnectNotice(announce_reconnect) : ReconnectNotice();
    // While the broker holds a session of ours, Ctrl-C and SIGTERM end it with a DISCONNECT first, so that no
    // will is published and a kept session stays; at any other time there is nothing to end, and they end
    // the process at once.
    EndingSignals interrupt(EndingSignals::Unheld::Ends);
    const SubscriptionWatch watch{.stop = [&interrupt] { return interrupt.caught() != 0; },
                                  .session = [&interrupt](bool up) { interrupt.hold(up); }};
    auto received =
        subscribe(options, {.filter = topic,
                            .qos = command.qos,
                            .options = command.subscribe_options,
                            .count = command.count,
                            .wait_ms = command.wait_ms,
                            .sink = [&lines](const Message& message) { return lines.gather(message); },
                            .flush = [&lines] { return lines.write(); },
                            .reconnect = reconnect,
                            .taken_over = takeover_notice(options.client_id),
                            .reconnect_trace = command.connection.debug ? reconnect_debug_trace() : ReconnectTrace(),
                            .retained = retained_handling(command),
                            .watch = watch});
    // Ended as the signal would have ended it: nothing more to say, as before it was caught.
    if (const int signal = interrupt.caught()) EndingSignals::die_of(signal);
    // The reader has what it wanted: a quiet end, as a count reached is.
    if (!received && received.error().kind() != ExchangeError::Kind::ReaderGone) {
        return mqtt_failure(for_broker(received.error(), *ready));
    }
    return CommandOutput::success("");
}

}  // namespace zarvo
