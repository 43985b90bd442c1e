#include "sandbox/client_events.h"

#include <variant>

namespace mqtt = zarvo::mqtt;

Result<void, MqttError> still_connected(const mqtt::Event& event) {
    if (const auto* lost = std::get_if<mqtt::ConnectionLost>(&event)) return unexpected(MqttError::from(lost->error));
    return {};
}

MqttError ended_early() { return MqttError::from(mqtt::PeerClosed{mqtt::LinkPhase::AfterConnAck}); }

Result<mqtt::Client, MqttError> client_for(const mqtt::Options& options, std::size_t queue_capacity) {
    auto client = mqtt::Client::create(options, queue_capacity);
    if (!client) return unexpected(MqttError::from(client.error()));
    return std::move(client).value();
}
