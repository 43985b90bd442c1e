#pragma once
// The pub and sub exchanges with the broker: one connection each, driven until done. What they
// receive goes to a sink the command provides; they print nothing themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/connection.h"
#include "sandbox/mqtt_error.h"
#include "sandbox/profile_store.h"

// The MQTT library's words as the sandbox commands use them.
using MqttOptions = zarvo::mqtt::Options;
using TlsSettings = zarvo::mqtt::TlsSettings;
using WebSocketSettings = zarvo::mqtt::WebSocketSettings;
using Message = zarvo::mqtt::Message;
using MqttWill = zarvo::mqtt::Will;

// The hosted broker's limit on the messages one client sends a second: the shortest --interval, and
// the pace of a stream unless the user sets another.
inline constexpr unsigned SANDBOX_MAX_MESSAGES_PER_S = 10;

// Called with each message as it arrives; an error ends the subscription with it.
using MessageSink = std::function<Result<void, MqttError>(const Message&)>;
// Called once the messages that have arrived are all handed over, before any wait and before the end: a
// sink that gathers them writes them out here. An error ends the subscription with it.
using SinkFlush = std::function<Result<void, MqttError>()>;
// Called after each publish of a loop; an error ends the loop with it.
using PublishedSink = std::function<Result<void, MqttError>()>;

// How a message is published.
struct Delivery {
    std::uint8_t qos = 1;  // 0, 1 or 2
    bool retain = false;
};

// One connection, one message, done at its PUBACK (QoS 1), PUBCOMP (QoS 2) or once written (QoS 0).
Result<void, MqttError> publish(const MqttOptions& options, std::string_view topic, std::string_view payload,
                                const Delivery& delivery = {});
// Publishes on a fresh connection every cycle, then tells `published`; returns only on error.
MqttError publish_loop(const MqttOptions& options, std::string_view topic, std::string_view payload,
                       std::uint64_t interval_ms, const PublishedSink& published, const Delivery& delivery = {});

// Told before each wait to connect again: how long it waits, and why the last connection is gone.
using ReconnectNotice = std::function<void(std::chrono::milliseconds delay, const MqttError& why)>;

// What a line source gives when asked: a line (valid until the next ask), nothing within the wait, or
// the end of its input.
struct SourcedLine {
    enum class Kind { Line, NotYet, End };
    Kind kind;
    std::string_view line;
};
// Asked for the next line; waits at most `wait` for one. An error ends the stream with it.
using LineSource = std::function<Result<SourcedLine, MqttError>(std::chrono::milliseconds wait)>;
// Publishes every line of `source` as its own message over one connection, up to the client's window of
// them unacknowledged at once; done once the source has ended and every message is complete. Gives
// the number of messages published. A source error, or a line whose packet would be over the maximum
// packet size, ends the stream once the lines before it are complete; the error counts those delivered.
// With `reconnect`, a connection lost as worth_reconnecting() says is made again after a growing wait, and
// every line not complete is sent again, in order, before the next from the source; the count is of lines.
// With `messages_per_s`, a line is taken no sooner than its turn; the next one is read ahead meanwhile, so
// the end of the source is seen at once and the pace delays only the next line. Without it, as fast as
// the broker takes them. No wait, on the source or for a turn, keeps the client from its pings.
// Lines taken from the source so far, and of them complete.
struct StreamCounts {
    std::uint64_t taken = 0;
    std::uint64_t completed = 0;
};
// A stream watched from outside. `progress` is told the counts at every wake-up of the stream, which
// comes at least every IDLE_STREAM_WAKE while it is watched. Once `stop` says so, the stream reads no
// more lines, sends none again, gives the lines in flight STREAM_STOP_GRACE to complete, and ends with
// the count of those complete as if its source had ended.
struct StreamWatch {
    std::function<void(const StreamCounts&)> progress;
    std::function<bool()> stop;
};
inline constexpr std::chrono::milliseconds IDLE_STREAM_WAKE{500};
inline constexpr std::chrono::milliseconds STREAM_STOP_GRACE{2000};

Result<std::uint64_t, StreamError> publish_stream(const MqttOptions& options, std::string_view topic,
                                                  const LineSource& source, const Delivery& delivery = {},
                                                  std::optional<double> messages_per_s = std::nullopt,
                                                  const ReconnectNotice& reconnect = {},
                                                  const StreamWatch& watch = {});
// When a wait of `wait_ms` that starts now ends; none for a wait too long for the clock.
std::optional<std::chrono::steady_clock::time_point> wait_end(std::uint64_t wait_ms);

// Whether a connection lost this way is worth another: the broker down, gone or silent, or saying it is
// unavailable. Never a refusal of the client, its credentials or its packets, nor a TLS failure.
bool worth_reconnecting(const zarvo::mqtt::Error& error);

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

// Hands each message to `sink` until at least `count` have arrived, or forever without a count. The
// SUBSCRIBE requests `qos`. With `wait_ms`, it also ends that long after it starts: done without a count,
// an error with a count not reached or when the broker had not acknowledged the subscription by then.
// With `reconnect`, a connection lost as worth_reconnecting() says is made again after a growing wait and
// the filter subscribed again; the count and the wait span every connection.
Result<void, MqttError> subscribe(const MqttOptions& options, std::string_view filter,
                                  std::optional<std::uint32_t> count, const MessageSink& sink, std::uint8_t qos = 1,
                                  std::optional<std::uint64_t> wait_ms = std::nullopt, const SinkFlush& flush = {},
                                  const ReconnectNotice& reconnect = {}, const RetainedHandling& retained = {});
