#pragma once
// Reconnection after a lost connection, one loop for every exchange that outlives its connections: which
// losses are worth another connection, the wait before it (sandbox/backoff.h), the notice before each wait
// and the one of connections that keep ending soon after the broker accepts them.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/backoff.h"
#include "sandbox/exchange_error.h"

namespace zarvo {

// Told before each wait to connect again: how long it waits, and why the last connection is gone.
using ReconnectNotice = std::function<void(std::chrono::milliseconds delay, const ExchangeError& why)>;
// Told once, before the wait it precedes, when connections keep ending soon after the broker accepted
// them: most likely another client holds the same client id and each takes the connection over from the
// other.
using TakeoverNotice = std::function<void()>;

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
    Reconnection(const ReconnectNotice& notice, const TakeoverNotice& taken_over, ReconnectTrace trace = {});

    // Whether `event` lost the connection in a way worth another, reconnection being on: the connection's
    // end, then, and no error. It is kept as the reason.
    bool lost(const zarvo::mqtt::Event& event);
    // This connection's loss, once lost() has said so; none from the start of the next.
    bool has_loss() const { return lost_; }
    void connecting() { lost_ = false; }
    // Why the last connection lost was lost, kept across connections.
    const std::optional<ExchangeError>& last_loss() const { return last_loss_; }
    // The wait before the next connection, the last one having ended as `end`; tells the takeover notice
    // the first time connections keep ending soon.
    std::chrono::milliseconds wait_after(ConnectionEnd end);
    // Tells the notice of the wait before the next connection.
    void tell(std::chrono::milliseconds delay) const { notice_(delay, *last_loss_); }
    // The exchange worked as a whole: a later loss starts a new outage.
    void worked() { policy_.reset(); }
    // Tells the trace, if any, of the choice made.
    void trace(bool was_connected, std::chrono::milliseconds delay) const {
        if (trace_) trace_(ReconnectChoice{*last_loss_, was_connected, delay});
    }

private:
    const ReconnectNotice& notice_;
    const TakeoverNotice& taken_over_;
    ReconnectTrace trace_;
    ReconnectPolicy policy_;
    bool takeover_told_ = false;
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
    // Whether the broker had accepted the connection lost.
    virtual bool was_connected() const = 0;
    // Since when the connection lost was ready (accepted, or subscribed for a subscription); none if never.
    virtual std::optional<Clock::time_point> ready_at() const = 0;
    // Whether the connection lost took the exchange forward: its loss starts a new outage, unless
    // connections keep ending soon all the same.
    virtual bool went_forward() const = 0;
    // The exchange's clock.
    virtual Clock::time_point now() const = 0;
    // Before waiting `delay` to connect again: the exchange's end in place of the wait, or none. Time it
    // takes counts toward the wait.
    virtual std::optional<Result<void, ExchangeError>> ends_before(Clock::duration delay) = 0;
    // The wait before the next connection, on the exchange's clock; false when the exchange ends during it.
    virtual bool wait(Clock::duration delay) = 0;

protected:
    ~OverConnections() = default;
};

// How the connection `exchange` lost ended, as the wait before the next reads it.
ConnectionEnd connection_end(const OverConnections& exchange);

// Connects, runs, and after a loss worth another waits as the policy says and connects again, until the
// exchange is done or fails.
Result<void, ExchangeError> run_reconnecting(OverConnections& exchange, Reconnection& reconnection);

}  // namespace zarvo
