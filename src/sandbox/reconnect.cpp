#include "sandbox/reconnect.h"

#include <unistd.h>
#include <variant>

#include "sandbox/backoff.h"

namespace zarvo {

namespace {

// Different in every process, so that clients dropped together spread out again.
std::uint64_t backoff_seed() {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
}

}  // namespace

bool worth_reconnecting(const mqtt::Error& error) {
    if (const auto* refused = std::get_if<mqtt::ConnectRefused>(&error)) {
        constexpr std::uint8_t server_unavailable = 3;
        return refused->return_code == server_unavailable;
    }
    return std::holds_alternative<mqtt::IoFailed>(error) || std::holds_alternative<mqtt::PeerClosed>(error) ||
           std::holds_alternative<mqtt::ConnectTimedOut>(error) || std::holds_alternative<mqtt::WriteStalled>(error) ||
           std::holds_alternative<mqtt::PingUnanswered>(error) || std::holds_alternative<mqtt::AckOverdue>(error);
}

bool Reconnection::lost(const mqtt::Event& event) {
    const auto* gone = std::get_if<mqtt::ConnectionLost>(&event);
    if (!gone || !notice_ || !worth_reconnecting(gone->error)) return false;
    lost_ = true;
    last_loss_ = ExchangeError::from(gone->error);
    return true;
}

Result<void, ExchangeError> run_reconnecting(OverConnections& exchange, Reconnection& reconnection) {
    Backoff backoff(backoff_seed());
    for (;;) {
        ZARVO_TRY_ASSIGN(client, exchange.connect());
        reconnection.connecting();
        ZARVO_TRY(exchange.run(client));
        if (!reconnection.has_loss()) return exchange.finish(client);
        exchange.carry_over(client);
        const bool was_connected = exchange.was_connected();
        if (was_connected) backoff.reset();
        const auto delay = backoff.next();
        if (auto end = exchange.ends_before(delay)) return std::move(*end);
        reconnection.tell(delay);
        reconnection.trace(was_connected, delay);
        if (!exchange.wait(delay)) return {};
    }
}

}  // namespace zarvo
