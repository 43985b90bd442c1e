#include "sandbox/exchange.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <variant>

namespace {

static_assert(SANDBOX_MAX_PACKET_SIZE <= RECEIVE_BUFFER_SIZE);

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 14 lacks aggregate deduction

// Pulls events until the PUBACK; any other event but an error is of no interest.
Result<void, MqttError> await_puback(MqttClient& client) {
    for (;;) {
        MqttEvent event = client.next_event();
        if (std::holds_alternative<PublishAcked>(event) || std::holds_alternative<Ended>(event)) return {};
        if (auto* lost = std::get_if<ConnectionLost>(&event)) {
            return unexpected(MqttError::connection(std::move(lost->text)));
        }
    }
}

Result<MqttClient, MqttError> client_for(const MqttOptions& options) {
    auto client = MqttClient::create(options, REQUEST_QUEUE_CAPACITY);
    if (!client) return unexpected(MqttError::from(client.error()));
    return std::move(client).value();
}

Result<MqttClient, MqttError> queued_publish(const MqttOptions& options, std::string_view topic,
                                             std::string_view payload) {
    TRY_ASSIGN(client, client_for(options));
    if (auto queued = client.queue_publish(topic, payload); !queued) return unexpected(MqttError::from(queued.error()));
    return client;
}

// The parser caps the interval at the largest u64; sleep_for takes a signed count.
void pause_for(std::uint64_t interval_ms) {
    const std::uint64_t longest = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(interval_ms, longest)));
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

Result<void, MqttError> publish(const MqttOptions& options, std::string_view topic, std::string_view payload) {
    TRY_ASSIGN(client, queued_publish(options, topic, payload));
    TRY(await_puback(client));
    client.request_disconnect();
    return {};
}

MqttError publish_loop(const MqttOptions& options, std::string_view topic, std::string_view payload,
                       std::uint64_t interval_ms, const PublishedSink& published) {
    for (;;) {
        auto client = queued_publish(options, topic, payload);
        if (!client) return std::move(client).error();
        if (auto acked = await_puback(*client); !acked) return std::move(acked).error();
        // The DISCONNECT goes out now: an idle connection through a pause longer than the keep-alive
        // allowance would be dropped by the broker. It is released just before the next one.
        client->request_disconnect();
        if (auto told = published(); !told) return std::move(told).error();
        pause_for(interval_ms);
    }
}

Result<void, MqttError> subscribe(const MqttOptions& options, std::string_view filter,
                                  std::optional<std::uint32_t> count, const MessageSink& sink) {
    TRY_ASSIGN(client, client_for(options));
    if (auto queued = client.queue_subscribe(filter); !queued) return unexpected(MqttError::from(queued.error()));
    std::uint64_t received = 0;
    for (;;) {
        MqttEvent event = client.next_event();
        if (std::holds_alternative<Ended>(event)) break;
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
        ++received;
        if (count && received >= *count) break;
    }
    client.request_disconnect();
    return {};
}
