#pragma once
// The pub exchange of a stream: every line of a source its own message over one connection, or with
// reconnection over as many as it takes, the lines a lost connection left sent again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "mqtt/client.h"
#include "sandbox/exchange.h"
#include "sandbox/exchange_error.h"
#include "sandbox/reconnect.h"

namespace zarvo {

// What a line source gives when asked: a line (valid until the next ask), nothing within the wait, or
// the end of its input.
struct SourcedLine {
    enum class Kind { Line, NotYet, End };
    Kind kind;
    std::string_view line;
};
// Asked for the next line; waits at most `wait` for one. An error ends the stream with it.
using LineSource = std::function<Result<SourcedLine, ExchangeError>(std::chrono::milliseconds wait)>;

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

// What a stream publishes and how, beside the connection's options.
struct StreamRequest {
    std::string_view topic = {};
    LineSource source = {};
    Delivery delivery = {};
    // A line is taken no sooner than its turn; the next one is read ahead meanwhile, so the end of the
    // source is seen at once and the pace delays only the next line. Without, as fast as the broker takes
    // them.
    std::optional<double> messages_per_s = {};
    // With a notice, a connection lost as worth_reconnecting() says is made again after a wait
    // (sandbox/backoff.h), and every line not complete is sent again, in order, before the next from the
    // source. With nothing to send again, the stream waits for its next line before it connects again; the
    // end of the source then ends the stream. A connection lasts once it has been accepted for LASTING, or
    // once a line has been completed over it.
    ReconnectNotice reconnect = {};
    TakeoverNotice taken_over = {};
    // Told of each reconnection's cause and wait, beside the notice.
    ReconnectTrace reconnect_trace = {};
    StreamWatch watch = {};
};

// Publishes every line of the request's source as its own message, up to the client's window of them
// unacknowledged at once; done once the source has ended and every message is complete. Gives the number
// of lines published. A source error, or a line whose packet would be over the maximum packet size, ends
// the stream once the lines before it are complete; the error counts those delivered. No wait, on the
// source or for a turn, keeps the client from its pings.
Result<std::uint64_t, StreamError> publish_stream(const MqttOptions& options, const StreamRequest& request);

}  // namespace zarvo
