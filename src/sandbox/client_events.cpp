/*
 * Turns the MQTT library's failures, on creating a client or in its events, into ExchangeError,
 * the one error type the exchanges return.
 */
#include "sandbox/client_events.h"

#include <variant>

namespace zarvo {

// Only ConnectionLost fails here; Ended passes, so callers must test for it themselves.
Result<void, ExchangeError> still_connected(const mqtt::Event& event) {
    if (const auto* lost = std::get_if<mqtt::ConnectionLost>(&event))
        return unexpected(ExchangeError::from(lost->error));
    return {};
}

ExchangeError ended_early() { return ExchangeError::from(mqtt::PeerClosed{mqtt::LinkPhase::AfterConnAck}); }

Result<mqtt::Client, ExchangeError> client_for(const mqtt::Options& options, std::size_t queue_capacity) {
    auto client = mqtt::Client::create(options, queue_capacity);
    if (!client) return unexpected(ExchangeError::from(client.error()));
    return std::move(client).value();
}

}  // namespace zarvo
