#include "sandbox/exchange.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <variant>

#include "mqtt/connection_text.h"
#include "mqtt/packet.h"

namespace {

static_assert(SANDBOX_MAX_PACKET_SIZE <= RECEIVE_BUFFER_SIZE);

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 14 lacks aggregate deduction

using Clock = std::chrono::steady_clock;

// Pulls events until the message is complete; any other event but an error is of no interest.
Result<void, MqttError> await_puback(MqttClient& client) {
    for (;;) {
        MqttEvent event = client.next_event();
        if (std::holds_alternative<PublishAcked>(event) || std::holds_alternative<PublishWritten>(event) ||
            std::holds_alternative<Ended>(event)) {
            return {};
        }
        if (auto* lost = std::get_if<ConnectionLost>(&event)) {
            return unexpected(MqttError::connection(std::move(lost->text)));
        }
    }
}

Result<MqttClient, MqttError> client_for(const MqttOptions& options,
                                         std::size_t queue_capacity = REQUEST_QUEUE_CAPACITY) {
    auto client = MqttClient::create(options, queue_capacity);
    if (!client) return unexpected(MqttError::from(client.error()));
    return std::move(client).value();
}

Result<MqttClient, MqttError> queued_publish(const MqttOptions& options, std::string_view topic,
                                             std::string_view payload, const Delivery& delivery) {
    TRY_ASSIGN(client, client_for(options));
    if (auto queued = client.queue_publish(topic, payload, delivery.qos, delivery.retain); !queued) {
        return unexpected(MqttError::from(queued.error()));
    }
    return client;
}

// A wait too long for the clock is no end at all.
std::optional<Clock::time_point> deadline_after(std::uint64_t wait_ms) {
    constexpr std::uint64_t century_ms = 100ULL * 366 * 24 * 3600 * 1000;
    if (wait_ms > century_ms) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(wait_ms);
}

// How long a stream with nothing in flight waits on its source before it lets the client keep the
// connection alive; the keep-alive period is far longer.
constexpr std::chrono::milliseconds IDLE_SOURCE_WAIT{500};
// How long a stream with messages in flight but none queued waits for acknowledgements before it asks
// its source again.
constexpr std::chrono::milliseconds BUSY_ACK_WAIT{5};

// The parser caps the interval at the largest u64; sleep_for takes a signed count.
void pause_for(std::uint64_t interval_ms) {
    const std::uint64_t longest = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(interval_ms, longest)));
}

// A QoS 2 message handed on is complete for us, but the broker still owes its PUBREL: answer it before
// leaving, within `patience`. Anything else that arrives meanwhile is past the count and not handed on.
void finish_releases(MqttClient& client, std::chrono::milliseconds patience) {
    // The PUBCOMP goes out with the DISCONNECT at the latest.
    (void)client.await_releases(Clock::now() + patience);
}

}  // namespace

MqttOptions make_options(const Profile& profile, const BrokerAddress& broker, std::string_view suffix,
                         const std::optional<std::string>& client_id) {
    MqttOptions options;
    options.client_id = client_id ? *client_id : profile.client_id + std::string(suffix);
    options.host = broker.host;
    options.port = broker.port;
    options.username = profile.username;
    options.password = profile.token;
    options.max_packet_size = SANDBOX_MAX_PACKET_SIZE;
    options.tls = broker.tls;
    return options;
}

Result<void, MqttError> publish(const MqttOptions& options, std::string_view topic, std::string_view payload,
                                const Delivery& delivery) {
    TRY_ASSIGN(client, queued_publish(options, topic, payload, delivery));
    TRY(await_puback(client));
    client.request_disconnect();
    return {};
}

MqttError publish_loop(const MqttOptions& options, std::string_view topic, std::string_view payload,
                       std::uint64_t interval_ms, const PublishedSink& published, const Delivery& delivery) {
    for (;;) {
        auto client = queued_publish(options, topic, payload, delivery);
        if (!client) return std::move(client).error();
        if (auto acked = await_puback(*client); !acked) return std::move(acked).error();
        // The DISCONNECT goes out now: an idle connection through a pause longer than the keep-alive
        // allowance would be dropped by the broker. It is released just before the next one.
        client->request_disconnect();
        if (auto told = published(); !told) return std::move(told).error();
        pause_for(interval_ms);
    }
}

Result<std::uint64_t, StreamError> publish_stream(const MqttOptions& options, std::string_view topic,
                                                  const LineSource& source, const Delivery& delivery) {
    // Refused as a single message is, before a connection is made.
    if (!MqttClient::can_publish_to(topic)) {
        return unexpected(StreamError{MqttError::from(MqttClientError::request_refused()), std::nullopt});
    }
    // Room for a full window behind the one in flight: the source is read ahead while acknowledgements come.
    auto created = client_for(options, IN_FLIGHT_WINDOW);
    if (!created) return unexpected(StreamError{std::move(created).error(), std::nullopt});
    MqttClient& client = *created;
    // Connected before the first line is read: a broker that cannot be reached costs no input.
    for (;;) {
        MqttEvent event = client.next_event();
        if (auto* lost = std::get_if<ConnectionLost>(&event)) {
            return unexpected(StreamError{MqttError::connection(std::move(lost->text)), std::nullopt});
        }
        if (std::holds_alternative<Connected>(event)) break;
    }
    std::uint64_t queued = 0;
    std::uint64_t completed = 0;
    bool source_ended = false;
    // A line that cannot be sent ends the stream, but the lines before it still go out.
    std::optional<MqttError> source_error;
    for (;;) {
        bool asked = false;
        while (!source_ended && client.has_room()) {
            // Only an idle stream blocks on its source, and only once per round.
            const bool idle = queued == completed && !asked;
            asked = true;
            auto next = source(idle ? IDLE_SOURCE_WAIT : std::chrono::milliseconds(0));
            if (!next) {
                source_error = std::move(next).error();
                source_ended = true;
                break;
            }
            if (next->kind == SourcedLine::Kind::NotYet) break;
            if (next->kind == SourcedLine::Kind::End) {
                source_ended = true;
                break;
            }
            // Known now rather than when the client sends it, which would end the connection and the
            // messages queued with it.
            const std::uint64_t size = publish_packet_size(topic.size(), next->line.size(), delivery.qos);
            if (size > options.max_packet_size) {
                source_error = MqttError::connection(send_oversize_text(size, options.max_packet_size));
                source_ended = true;
                break;
            }
            if (auto taken = client.queue_publish(topic, next->line, delivery.qos, delivery.retain); !taken) {
                return unexpected(StreamError{MqttError::from(taken.error()), completed});
            }
            ++queued;
        }
        if (source_ended && completed == queued) break;
        // A full queue waits for acknowledgements; otherwise the source gets asked again soon.
        std::optional<Clock::time_point> deadline;
        if (!source_ended && client.has_room()) {
            deadline = Clock::now() + (queued == completed ? std::chrono::milliseconds(0) : BUSY_ACK_WAIT);
        }
        MqttEvent event = client.next_event(deadline);
        if (auto* lost = std::get_if<ConnectionLost>(&event)) {
            return unexpected(StreamError{MqttError::connection(std::move(lost->text)), completed});
        }
        if (std::holds_alternative<PublishAcked>(event)) ++completed;
        if (const auto* written = std::get_if<PublishWritten>(&event)) completed += written->count;
    }
    client.request_disconnect();
    if (source_error) return unexpected(StreamError{std::move(*source_error), completed});
    return queued;
}

Result<void, MqttError> subscribe(const MqttOptions& options, std::string_view filter,
                                  std::optional<std::uint32_t> count, const MessageSink& sink, std::uint8_t qos,
                                  std::optional<std::uint64_t> wait_ms, const SinkFlush& flush) {
    TRY_ASSIGN(client, client_for(options));
    if (auto queued = client.queue_subscribe(filter, qos); !queued) return unexpected(MqttError::from(queued.error()));
    std::uint64_t received = 0;
    // The wait bounds the whole run, from before the connection to the end.
    const std::optional<Clock::time_point> deadline = wait_ms ? deadline_after(*wait_ms) : std::nullopt;
    bool subscribed = false;
    // Messages handed to the sink and not flushed: until then, pulls take only what has arrived.
    bool unflushed = false;
    for (;;) {
        MqttEvent event = unflushed ? client.next_ready_event() : client.next_event(deadline);
        if (unflushed && !std::holds_alternative<Message>(event)) {
            TRY(flush());
            unflushed = false;
            // The pull would have waited: now it may.
            if (std::holds_alternative<TimedOut>(event)) continue;
        }
        if (std::holds_alternative<Ended>(event)) break;
        if (std::holds_alternative<TimedOut>(event)) {
            client.request_disconnect();
            // Nothing could have arrived: that is no quiet end.
            if (!subscribed) return unexpected(MqttError::unacknowledged_subscription(*wait_ms));
            // A count of 0 stops after the first message, so one is what it waits for.
            if (count) return unexpected(MqttError::incomplete(received, std::max(*count, 1U), *wait_ms));
            return {};
        }
        if (std::holds_alternative<Subscribed>(event)) subscribed = true;
        if (auto* lost = std::get_if<ConnectionLost>(&event)) {
            return unexpected(MqttError::connection(std::move(lost->text)));
        }
        if (std::holds_alternative<SubscriptionRefused>(event)) {
            // Nothing would ever arrive: waiting on would leave the user without a word.
            client.request_disconnect();
            return unexpected(MqttError::subscription_refused(std::string(filter)));
        }
        const auto* message = std::get_if<Message>(&event);
        if (!message) continue;
        TRY(sink(*message));
        unflushed = static_cast<bool>(flush);
        ++received;
        if (count && received >= *count) break;
    }
    if (unflushed) TRY(flush());
    finish_releases(client, options.connect_timeout);
    client.request_disconnect();
    return {};
}
