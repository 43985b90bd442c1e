#pragma once
// The sub exchange: one filter subscribed, its messages handed to a sink the command provides until a
// count or a wait ends it, over as many connections as reconnection takes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/exchange_error.h"
#include "sandbox/reconnect.h"

namespace zarvo {

// Called with each message as it arrives; an error ends the subscription with it.
using MessageSink = std::function<Result<void, ExchangeError>(const zarvo::mqtt::Message&)>;
// Called once the messages that have arrived are all handed over, before any wait and before the end: a
// sink that gathers them writes them out here. An error ends the subscription with it.
using SinkFlush = std::function<Result<void, ExchangeError>()>;

// How long a subscription that takes retained messages only gives the broker to send them, from its
// acknowledgement of the SUBSCRIBE: a broker sends them at once, before any live message.
inline constexpr std::chrono::milliseconds RETAINED_GRACE{500};

// What a subscription does with the retained messages it receives.
struct RetainedHandling {
    enum class Keep {
        All,
        Skip,  // not handed on, not counted
        Only,  // handed on; the first live message, or RETAINED_GRACE without one, ends the subscription
    };
    Keep keep = Keep::All;
    // Each retained message whose topic is this one or below it is cleared by an empty retained QoS 1
    // message on the same connection; the empty live messages that clearing sends back are not handed on,
    // and the subscription ends only once every clear is acknowledged.
    std::optional<std::string> clear_at_or_below;
};

// A subscription watched from outside, as a command that catches Ctrl-C watches it.
struct SubscriptionWatch {
    // Asked after every event, before every wait between connections and by the client before it waits on
    // the connection. Once it says so, the subscription hands on nothing more, and ends without an error
    // after a DISCONNECT that carries the acknowledgements of the messages whose lines were written.
    std::function<bool()> stop;
    // Told true once the broker has accepted a connection, false once that connection has ended.
    std::function<void(bool up)> session;
};

// What a subscription asks for, beside the connection's options.
struct SubscribeRequest {
    std::string_view filter = {};
    std::uint8_t qos = 1;                        // requested in the SUBSCRIBE
    zarvo::mqtt::SubscribeOptions options = {};  // MQTT 5
    // Done once at least this many messages have arrived; without, never by count.
    std::optional<std::uint32_t> count = {};
    // Done that long after the start without a count, an error with a count not reached or when the
    // broker had not acknowledged the subscription by then; it spans every connection.
    std::optional<std::uint64_t> wait_ms = {};
    MessageSink sink = {};
    SinkFlush flush = {};
    // With a notice, a connection lost as worth_reconnecting() says is made again after a wait
    // (sandbox/backoff.h) and the filter subscribed again; the count and the wait go on from one connection
    // to the next. A connection lasts once its subscription has been acknowledged for LASTING.
    ReconnectNotice reconnect = {};
    TakeoverNotice taken_over = {};
    // Told of each reconnection's cause and wait, beside the notice.
    ReconnectTrace reconnect_trace = {};
    RetainedHandling retained = {};
    SubscriptionWatch watch = {};
};

// Hands each message to the request's sink until the count or the wait ends the subscription, or forever.
// A sink or flush that fails with ExchangeError::reader_gone() ends it with that error after a DISCONNECT.
Result<void, ExchangeError> subscribe(const zarvo::mqtt::Options& options, const SubscribeRequest& request);

// When a wait of `wait_ms` that starts at `now` ends; none for a wait too long for the clock.
std::optional<std::chrono::steady_clock::time_point> wait_end(
    std::uint64_t wait_ms, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace zarvo
