#include "sandbox/exchange.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <variant>

#include "sandbox/client_events.h"
#include "sandbox/exchange_time.h"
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
    if (auto queued = client.queue_publish(topic, payload, delivery.qos, delivery.retain, delivery.properties);
        !queued) {
        return unexpected(ExchangeError::from(queued.error()));
    }
    return client;
}

// One cycle of a loop, its one publish over as many connections as reconnection takes; each is fresh.
class Cycle final : public OverConnections {
public:
    Cycle(const MqttOptions& options, std::string_view topic, std::string_view payload, const Delivery& delivery,
          Reconnection& reconnection)
        : options_(options),
          time_(options),
          topic_(topic),
          payload_(payload),
          delivery_(delivery),
          reconnection_(reconnection) {}

    Result<mqtt::Client, ExchangeError> connect() override {
        return queued_publish(options_, topic_, payload_, delivery_);
    }

    Result<void, ExchangeError> run(mqtt::Client& client) override {
        connected_at_.reset();
        for (;;) {
            const mqtt::Event event = client.next_event();
            if (reconnection_.lost(event)) return {};
            ZARVO_TRY(still_connected(event));
            if (std::holds_alternative<mqtt::Connected>(event)) connected_at_ = time_.now();
            if (delivery_.qos > 0 && std::holds_alternative<mqtt::PublishAcked>(event)) return {};
            if (delivery_.qos == 0 && std::holds_alternative<mqtt::PublishWritten>(event)) return {};
            if (std::holds_alternative<mqtt::Ended>(event)) return unexpected(ended_early());
        }
    }

    // The DISCONNECT goes out now: an idle connection through a pause longer than the keep-alive
    // allowance would be dropped by the broker.
    Result<void, ExchangeError> finish(mqtt::Client& client) override {
        client.request_disconnect();
        return {};
    }

    // The next connection publishes the message afresh.
    void carry_over(const mqtt::Client&) override {}
    bool was_connected() const override { return connected_at_.has_value(); }
    std::optional<Clock::time_point> ready_at() const override { return connected_at_; }
    // A completed cycle starts the policy over itself.
    bool went_forward() const override { return false; }
    Clock::time_point now() const override { return time_.now(); }
    std::optional<Result<void, ExchangeError>> ends_before(Clock::duration) override { return std::nullopt; }
    bool wait(Clock::duration delay) override {
        time_.sleep_for(delay);
        return true;
    }

private:
    const MqttOptions& options_;
    ExchangeTime time_;
    std::string_view topic_;
    std::string_view payload_;
    const Delivery& delivery_;
    Reconnection& reconnection_;
    std::optional<Clock::time_point> connected_at_;
};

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
                           std::uint64_t interval_ms, const PublishedSink& published, const Delivery& delivery,
                           const LoopReconnect& reconnect) {
    // One policy for the whole loop, which each completed cycle starts over.
    Reconnection reconnection(reconnect.notice, reconnect.taken_over, reconnect.trace);
    for (;;) {
        Cycle cycle(options, topic, payload, delivery, reconnection);
        if (auto done = run_reconnecting(cycle, reconnection); !done) return std::move(done).error();
        reconnection.worked();
        if (auto told = published(); !told) return std::move(told).error();
        pause_for(interval_ms);
    }
}

}  // namespace zarvo
