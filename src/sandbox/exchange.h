#pragma once
// The sandbox's side of pub and sub: the connection settings of a profile, the broker's limits, and the
// exchanges of one message, once or in a loop. The stream of lines (line_stream.h), the subscription
// (subscription.h) and reconnection (reconnect.h) have files of their own. None of them prints anything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/exchange_error.h"
#include "sandbox/profile_store.h"

// The MQTT library's words as the sandbox commands use them.
using MqttOptions = zarvo::mqtt::Options;
using TlsSettings = zarvo::mqtt::TlsSettings;
using WebSocketSettings = zarvo::mqtt::WebSocketSettings;
using Message = zarvo::mqtt::Message;
using MqttWill = zarvo::mqtt::Will;

// Where the broker listens: the commands use the built-in sandbox host, tests a loopback port.
struct BrokerAddress {
    std::string host;
    std::uint16_t port;
    std::optional<TlsSettings> tls = std::nullopt;  // verified against `host`
    std::optional<WebSocketSettings> websocket = std::nullopt;
};

inline constexpr std::uint16_t SANDBOX_BROKER_PORT = 1883;
inline constexpr std::uint16_t SANDBOX_BROKER_TLS_PORT = 8883;
inline constexpr std::uint16_t SANDBOX_BROKER_WS_PORT = 8083;
inline constexpr std::uint16_t SANDBOX_BROKER_WSS_PORT = 8084;
// The HTTP path of the host's WebSocket listeners.
inline constexpr std::string_view SANDBOX_BROKER_WS_PATH = ZARVO_SANDBOX_WS_PATH;
inline constexpr std::string_view SANDBOX_BROKER_HOST = ZARVO_SANDBOX_HOST;
// The sandbox broker's limit, for packets in both directions.
inline constexpr std::size_t SANDBOX_MAX_PACKET_SIZE = 10240;
// The hosted broker's limit on the messages one client sends a second: the shortest --interval, and
// the pace of a stream unless the user sets another.
inline constexpr unsigned SANDBOX_MAX_MESSAGES_PER_S = 10;

// The connection settings of a profile: the client id chosen by the user, else the profile's with `suffix`
// ("-pub" or "-sub") appended as it is; the user name; the token as the password; the sandbox broker's
// packet limit.
MqttOptions make_options(const Profile& profile, const BrokerAddress& broker, std::string_view suffix,
                         const std::optional<std::string>& client_id = std::nullopt);

// Called after each publish of a loop; an error ends the loop with it.
using PublishedSink = std::function<Result<void, ExchangeError>()>;

// How a message is published.
struct Delivery {
    std::uint8_t qos = 1;  // 0, 1 or 2
    bool retain = false;
};

// One connection, one message, done at its PUBACK (QoS 1), PUBCOMP (QoS 2) or once written (QoS 0).
Result<void, ExchangeError> publish(const MqttOptions& options, std::string_view topic, std::string_view payload,
                                    const Delivery& delivery = {});
// Publishes on a fresh connection every cycle, then tells `published`; returns only on error.
ExchangeError publish_loop(const MqttOptions& options, std::string_view topic, std::string_view payload,
                           std::uint64_t interval_ms, const PublishedSink& published, const Delivery& delivery = {});
