#pragma once
// Reconnection after a lost connection, one loop for every exchange that outlives its connections: which
// losses are worth another connection, the growing wait before it (sandbox/backoff.h), the notice before
// each wait.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/exchange_error.h"

namespace zarvo {

// Told before each wait to connect again: how long it waits, and why the last connection is gone.
using ReconnectNotice = std::function<void(std::chrono::milliseconds delay, const ExchangeError& why)>;

// One reconnection as the loop chose it, for a trace: why the last connection is gone, whether the broker
// had accepted it, and the wait before the next.
struct ReconnectChoice {
    const ExchangeError& cause;
    bool was_connected = false;
    std::chrono::milliseconds delay{0};
};
using ReconnectTrace = std::function<void(const ReconnectChoice&)>;

// Whether a connection lost this way is worth another: the broker down, gone or silent, or saying it is
// unavailable. Never a refusal of the client, its credentials or its packets, nor a TLS failure.
bool worth_reconnecting(const zarvo::mqtt::Error& error);

// The losses of an exchange: off without a notice to tell, on with one.
class Reconnection {
public:
    explicit Reconnection(const ReconnectNotice& notice, ReconnectTrace trace = {})
        : notice_(notice), trace_(std::move(trace)) {}

    // Whether `event` lost the connection in a way worth another, reconnection being on: the connection's
    // end, then, and no error. It is kept as the reason.
    bool lost(const zarvo::mqtt::Event& event);
    // This connection's loss, once lost() has said so; none from the start of the next.
    bool has_loss() const { return lost_; }
    void connecting() { lost_ = false; }
    // Why the last connection lost was lost, kept across connections.
    const std::optional<ExchangeError>& last_loss() const { return last_loss_; }
    // Tells the notice of the wait before the next connection.
    void tell(std::chrono::milliseconds delay) const { notice_(delay, *last_loss_); }
    // Tells the trace, if any, of the choice made.
    void trace(bool was_connected, std::chrono::milliseconds delay) const {
        if (trace_) trace_(ReconnectChoice{*last_loss_, was_connected, delay});
    }

private:
    const ReconnectNotice& notice_;
    ReconnectTrace trace_;
    bool lost_ = false;
    std::optional<ExchangeError> last_loss_;
};

// An exchange that outlives its connections, driven by run_reconnecting over one client after another.
class OverConnections {
public:
    using Clock = std::chrono::steady_clock;

    // A client for the next connection, what goes over it queued.
    virtual Result<zarvo::mqtt::Client, ExchangeError> connect() = 0;
    // Over one connection: done, an error, or a loss that Reconnection::lost said is worth another.
    virtual Result<void, ExchangeError> run(zarvo::mqtt::Client& client) = 0;
    // Done over `client` without a loss.
    virtual Result<void, ExchangeError> finish(zarvo::mqtt::Client& client) = 0;
    // After a loss: takes over what the lost client leaves to the next.
    virtual void carry_over(const zarvo::mqtt::Client& lost) = 0;
    // Whether the broker had accepted the connection lost: the wait then starts over from its first step.
    virtual bool was_connected() const = 0;
    // Before waiting `delay` to connect again: the exchange's end in place of the wait, or none.
    virtual std::optional<Result<void, ExchangeError>> ends_before(Clock::duration delay) = 0;
    // The wait before the next connection, on the exchange's clock; false when the exchange ends during it.
    virtual bool wait(Clock::duration delay) = 0;

protected:
    ~OverConnections() = default;
};

// Connects, runs, and after a loss worth another waits as the backoff says and connects again, until the
// exchange is done or fails.
Result<void, ExchangeError> run_reconnecting(OverConnections& exchange, Reconnection& reconnection);

}  // namespace zarvo
