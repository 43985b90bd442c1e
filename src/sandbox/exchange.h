#pragma once
// The sandbox's side of pub and sub: the exchanges of one message, once or in a loop (the connection
// settings of a profile and the broker's limits are in connection.h). The stream of lines (line_stream.h), the
// subscription (subscription.h) and reconnection (reconnect.h) have files of their own. None of them prints anything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/connection.h"
#include "sandbox/exchange_error.h"
#include "sandbox/profile_store.h"
#include "sandbox/reconnect.h"

namespace zarvo {

// The MQTT library's words as the sandbox commands use them.
using MqttOptions = zarvo::mqtt::Options;
using TlsSettings = zarvo::mqtt::TlsSettings;
using WebSocketSettings = zarvo::mqtt::WebSocketSettings;
using Message = zarvo::mqtt::Message;
using MqttWill = zarvo::mqtt::Will;

// The hosted broker's limit on the messages one client sends a second: the shortest --interval, and
// the pace of a stream unless the user sets another.
inline constexpr unsigned SANDBOX_MAX_MESSAGES_PER_S = 10;

// Called after each publish of a loop; an error ends the loop with it.
using PublishedSink = std::function<Result<void, ExchangeError>()>;

// How a message is published.
struct Delivery {
    std::uint8_t qos = 1;  // 0, 1 or 2
    bool retain = false;
    zarvo::mqtt::MessageProperties properties{};  // MQTT 5; each message carries them
};

// One connection, one message, done at its PUBACK (QoS 1), PUBCOMP (QoS 2) or once written (QoS 0).
Result<void, ExchangeError> publish(const MqttOptions& options, std::string_view topic, std::string_view payload,
                                    const Delivery& delivery = {});
// How a loop takes a failed cycle: with a notice, one that failed as worth_reconnecting() says is tried
// again after a wait (sandbox/backoff.h), and a cycle that completes ends the outage; without, it ends the
// loop.
struct LoopReconnect {
    ReconnectNotice notice = {};
    TakeoverNotice taken_over = {};
    ReconnectTrace trace = {};
};

// Publishes on a fresh connection every cycle, then tells `published`; returns only on error.
ExchangeError publish_loop(const MqttOptions& options, std::string_view topic, std::string_view payload,
                           std::uint64_t interval_ms, const PublishedSink& published, const Delivery& delivery = {},
                           const LoopReconnect& reconnect = {});

}  // namespace zarvo
