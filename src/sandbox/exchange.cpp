#include "sandbox/exchange.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <variant>

#include "sandbox/client_events.h"
#include "sandbox/exchange_error.h"

namespace zarvo {

namespace {

namespace mqtt = zarvo::mqtt;

static_assert(SANDBOX_MAX_PACKET_SIZE <= mqtt::RECEIVE_BUFFER_SIZE);

// Pulls events until the one message queued is complete: its PUBACK (QoS 1), its PUBCOMP (QoS 2), or
// written whole (QoS 0).
Result<void, ExchangeError> await_completion(mqtt::Client& client, std::uint8_t qos) {
    for (;;) {
        const mqtt::Event event = client.next_event();
        ZARVO_TRY(still_connected(event));
        if (qos > 0 && std::holds_alternative<mqtt::PublishAcked>(event)) return {};
        if (const auto* refused = std::get_if<mqtt::PublishRefused>(&event)) {
            client.request_disconnect();
            return unexpected(ExchangeError::publish_refused(refused->reason_code, refused->reason_string));
        }
        if (qos == 0 && std::holds_alternative<mqtt::PublishWritten>(event)) return {};
        if (std::holds_alternative<mqtt::Ended>(event)) return unexpected(ended_early());
    }
}

Result<mqtt::Client, ExchangeError> queued_publish(const MqttOptions& options, std::string_view topic,
                                                   std::string_view payload, const Delivery& delivery) {
    ZARVO_TRY_ASSIGN(client, client_for(options));
    if (auto queued = client.queue_publish(topic, payload, delivery.qos, delivery.retain, delivery.properties); !queued) {
        return unexpected(ExchangeError::from(queued.error()));
    }
    return client;
}

// The parser caps the interval at the largest u64; sleep_for takes a signed count.
void pause_for(std::uint64_t interval_ms) {
    const std::uint64_t longest = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(interval_ms, longest)));
}

}  // namespace

Result<void, ExchangeError> publish(const MqttOptions& options, std::string_view topic, std::string_view payload,
                                    const Delivery& delivery) {
    ZARVO_TRY_ASSIGN(client, queued_publish(options, topic, payload, delivery));
    ZARVO_TRY(await_completion(client, delivery.qos));
    client.request_disconnect();
    return {};
}

ExchangeError publish_loop(const MqttOptions& options, std::string_view topic, std::string_view payload,
                           std::uint64_t interval_ms, const PublishedSink& published, const Delivery& delivery) {
    for (;;) {
        auto client = queued_publish(options, topic, payload, delivery);
        if (!client) return std::move(client).error();
        if (auto done = await_completion(*client, delivery.qos); !done) return std::move(done).error();
        // The DISCONNECT goes out now: an idle connection through a pause longer than the keep-alive
        // allowance would be dropped by the broker. It is released just before the next one.
        client->request_disconnect();
        if (auto told = published(); !told) return std::move(told).error();
        pause_for(interval_ms);
    }
}

}  // namespace zarvo
