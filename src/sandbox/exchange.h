#pragma once
// The pub and sub exchanges with the broker: one connection each, driven until done. What they
// receive goes to a sink the command provides; they print nothing themselves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/mqtt_error.h"
#include "sandbox/profile_store.h"

// Where the broker listens: the commands use the built-in sandbox host, tests a loopback port.
struct BrokerAddress {
    std::string host;
    std::uint16_t port;
    std::optional<TlsSettings> tls = std::nullopt;  // verified against `host`
};

inline constexpr std::uint16_t SANDBOX_BROKER_PORT = 1883;
inline constexpr std::uint16_t SANDBOX_BROKER_TLS_PORT = 8883;
inline constexpr std::string_view SANDBOX_BROKER_HOST = ZARVO_SANDBOX_HOST;
// The sandbox broker's limit, for packets in both directions.
inline constexpr std::size_t SANDBOX_MAX_PACKET_SIZE = 10240;

// The connection settings of a profile: the client id chosen by the user, else the profile's with `suffix`
// ("-pub" or "-sub") appended as it is; the user name; the token as the password.
MqttOptions make_options(const Profile& profile, const BrokerAddress& broker, std::string_view suffix,
                         const std::optional<std::string>& client_id = std::nullopt);

// Called with each message as it arrives; an error ends the subscription with it.
using MessageSink = std::function<Result<void, MqttError>(const Message&)>;
// Called after each publish of a loop; an error ends the loop with it.
using PublishedSink = std::function<Result<void, MqttError>()>;

// One connection, one QoS 1 message, done at its PUBACK.
Result<void, MqttError> publish(const MqttOptions& options, std::string_view topic, std::string_view payload);
// Publishes on a fresh connection every cycle, then tells `published`; returns only on error.
MqttError publish_loop(const MqttOptions& options, std::string_view topic, std::string_view payload,
                       std::uint64_t interval_ms, const PublishedSink& published);
// Hands each message to `sink` until at least `count` have arrived, or forever without a count.
Result<void, MqttError> subscribe(const MqttOptions& options, std::string_view filter,
                                  std::optional<std::uint32_t> count, const MessageSink& sink);
