/*
 * Runs an exchange over one connection after another until it finishes, fails or is told to stop
 * waiting. Reconnection carries a loss from the exchange's run back to the loop: lost() records it
 * during run(), and has_loss() then decides between finishing and another round. Before that round
 * the loop lets the exchange carry over its state, classifies how the connection ended and asks
 * the policy for a delay. Errors not worth another connection are never recorded, so they are left
 * to the exchange to report.
 */
#include "sandbox/reconnect.h"

#include <algorithm>
#include <unistd.h>
#include <variant>

namespace zarvo {

namespace {

// Different in every process, so that clients dropped together spread out again.
std::uint64_t policy_seed() {
    // The process id goes into the upper 32 bits, so processes with different ids get different
    // seeds even when they read the same clock tick.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
}

}  // namespace

bool worth_reconnecting(const mqtt::Error& error) {
    if (const auto* refused = std::get_if<mqtt::ConnectRefused>(&error)) {
        // 3.1.1's server unavailable; MQTT 5's server unavailable, server busy and connection rate exceeded.
        constexpr std::uint8_t server_unavailable = 3;
        const std::uint8_t code = refused->return_code;
        return code == server_unavailable || code == 0x88 || code == 0x89 || code == 0x9F;
    }
    // A broker that ends the connection in passing, as a 3.1.1 one closes it; never a session taken over, where
    // two clients would take it from each other for good.
    if (const auto* ended = std::get_if<mqtt::BrokerDisconnected>(&error)) {
        const std::uint8_t code = ended->reason_code;
        return code == 0x80 || code == 0x89 || code == 0x8B || code == 0x8D || code == 0x9F;
    }
    return std::holds_alternative<mqtt::IoFailed>(error) || std::holds_alternative<mqtt::PeerClosed>(error) ||
           std::holds_alternative<mqtt::ConnectTimedOut>(error) || std::holds_alternative<mqtt::WriteStalled>(error) ||
           std::holds_alternative<mqtt::PingUnanswered>(error) || std::holds_alternative<mqtt::AckOverdue>(error);
}

Reconnection::Reconnection(const ReconnectNotice& notice, const TakeoverNotice& taken_over, ReconnectTrace trace)
    : notice_(notice), taken_over_(taken_over), trace_(std::move(trace)), policy_(policy_seed()) {}

std::chrono::milliseconds Reconnection::wait_after(ConnectionEnd end) {
    const auto delay = policy_.next(end);
    // Asked only after next() has been given this end. Nothing resets the flag, so the notice
    // comes at most once per Reconnection, even after worked().
    if (policy_.ending_soon() && !takeover_told_) {
        takeover_told_ = true;
        if (taken_over_) taken_over_();
    }
    return delay;
}

bool Reconnection::lost(const mqtt::Event& event) {
    const auto* gone = std::get_if<mqtt::ConnectionLost>(&event);
    // An empty notice turns reconnection off here, which is also why tell() can call notice_ and
    // dereference last_loss_ unchecked after a recorded loss.
    if (!gone || !notice_ || !worth_reconnecting(gone->error)) return false;
    lost_ = true;
    last_loss_ = ExchangeError::from(gone->error);
    return true;
}

ConnectionEnd connection_end(const OverConnections& exchange) {
    const auto ready = exchange.ready_at();
    if (ready && exchange.now() - *ready >= LASTING) return ConnectionEnd::Lasted;
    if (!exchange.was_connected()) return ConnectionEnd::Unaccepted;
    return exchange.went_forward() ? ConnectionEnd::Forward : ConnectionEnd::Soon;
}

Result<void, ExchangeError> run_reconnecting(OverConnections& exchange, Reconnection& reconnection) {
    for (;;) {
        ZARVO_TRY_ASSIGN(client, exchange.connect());
        // Clears the previous round's loss before run(); left set, it would make a clean run look
        // lost and connect again instead of finishing.
        reconnection.connecting();
        ZARVO_TRY(exchange.run(client));
        if (!reconnection.has_loss()) return exchange.finish(client);
        exchange.carry_over(client);
        const auto delay = reconnection.wait_after(connection_end(exchange));
        const auto asked = exchange.now();
        if (auto end = exchange.ends_before(delay)) return std::move(*end);
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(exchange.now() - asked);
        // Time spent in ends_before() comes off the delay: 1000 ms with 300 spent leaves 700, and
        // with 1200 spent the min() leaves 0, not a negative wait.
        const auto left = delay - std::min(delay, spent);
        reconnection.tell(left);
        reconnection.trace(exchange.was_connected(), left);
        if (!exchange.wait(left)) return {};
    }
}

}  // namespace zarvo
