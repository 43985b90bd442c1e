#pragma once
// An MQTT 3.1.1 client, driven on the caller's thread one event at a time. It speaks the protocol and
// knows nothing of who uses it: the caller gives the fields it sends and reads the events it pulls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "mqtt/options.h"

inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 16;
// QoS 1 and 2 messages sent and not yet acknowledged at once; later ones wait in the queue.
inline constexpr std::size_t IN_FLIGHT_WINDOW = 64;
// Of those, QoS 2 ones: a 3.1.1 broker cannot say how many it takes, and mosquitto, with its default
// limit of 20, answers more with PUBREC yet never delivers them.
inline constexpr std::size_t QOS2_IN_FLIGHT_WINDOW = 16;
// What one read can take; a client is made only for a maximum packet size that fits.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 64 * 1024;

inline constexpr std::string_view REQUEST_REFUSED_TEXT = "Failed to send mqtt requests to eventloop";

// Why the client would not take a request or could not keep its connection.
struct MqttClientError {
    enum class Kind {
        RequestRefused,  // nothing was sent: a full queue, a disconnect asked for, a topic it cannot send
        Connection,      // `text` is one of the connection error texts
    };
    Kind kind;
    std::string text;

    static MqttClientError request_refused() { return {Kind::RequestRefused, std::string(REQUEST_REFUSED_TEXT)}; }
    static MqttClientError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
    const std::string& message() const { return text; }
};

// The events a pull can give. Views point into the client and stay valid until the next pull.
struct Connected {};  // the broker accepted the CONNECT
// A QoS 1 message's PUBACK, or a QoS 2 message's PUBCOMP: the exchange for it is complete.
struct PublishAcked {
    std::uint16_t packet_id;
};
// QoS 0 messages, `count` of them, are written to the socket whole: all that is ever done for them.
struct PublishWritten {
    std::size_t count;
};
struct Subscribed {
    std::uint16_t packet_id;
};
// The broker refused a filter, as access control does; the connection stays up.
struct SubscriptionRefused {
    std::uint16_t packet_id;
};
// A message the broker delivered; a QoS 1 or 2 one is acknowledged without being asked, together with
// others: once a few are due, before the client waits longer than a few milliseconds, and before the
// DISCONNECT.
struct Message {
    std::string_view topic;
    std::string_view payload;
    std::uint8_t qos = 0;
    bool retain = false;
};
// The connection ended on an error; the stream ends with it.
struct ConnectionLost {
    std::string text;
};
// The stream ended: a disconnect was asked for, or it had ended before.
struct Ended {};
// The deadline given to the pull passed first; the connection stays as it was.
struct TimedOut {};

using MqttEvent = std::variant<Connected, PublishAcked, PublishWritten, Subscribed, SubscriptionRefused, Message,
                               ConnectionLost, Ended, TimedOut>;

class MqttClient {
public:
    // Nothing is sent before the first pull.
    static Result<MqttClient, MqttClientError> create(const MqttOptions& options, std::size_t queue_capacity);

    MqttClient(MqttClient&&) noexcept;
    MqttClient& operator=(MqttClient&&) noexcept;
    ~MqttClient();

    // Whether a publish to `topic` is taken: not for a wildcard or a text no topic name may be.
    static bool can_publish_to(std::string_view topic);
    // QoS 0, 1 or 2. A topic holding a wildcard or a QoS above 2 is refused here, an oversized packet (a
    // topic beyond the 16-bit field limit included) once it is sent. QoS 1 and 2 messages go out while
    // fewer than IN_FLIGHT_WINDOW (QoS 2: QOS2_IN_FLIGHT_WINDOW) await their acknowledgement; the others
    // wait in the queue. An acknowledgement that does not come within the options' ack_timeout ends the
    // connection, as does a PUBACK for a QoS 2 message.
    Result<void, MqttClientError> queue_publish(std::string_view topic, std::string_view payload, std::uint8_t qos = 1,
                                                bool retain = false);
    // The requested QoS is 0, 1 or 2. A filter that breaks the wildcard rules is refused here, an
    // oversized one once it is sent. A SUBACK that does not come within the options' suback_timeout ends
    // the connection.
    Result<void, MqttClientError> queue_subscribe(std::string_view filter, std::uint8_t qos = 1);
    // Whether the queue takes one more request now.
    bool has_room() const;
    // QoS 2 messages received whose PUBREL has not come yet: their exchange is still open.
    std::size_t unreleased_messages() const;
    // The first pull connects and waits for the CONNACK; the queued requests go out on the next. With a
    // deadline, a pull that has nothing to give by then gives TimedOut.
    MqttEvent next_event(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // An event from what has arrived, without waiting for the socket: TimedOut where the next one would
    // need a wait, and before the first pull. A caller that keeps output for a batch of messages writes
    // it out then.
    MqttEvent next_ready_event();
    // Pulls until no QoS 2 message received awaits its PUBREL (true), or until `deadline` or the end of
    // the connection (false). Messages that arrive meanwhile are acknowledged but not handed on.
    bool await_releases(std::chrono::steady_clock::time_point deadline);
    // Ends the event stream and sends the DISCONNECT, if the socket takes it at once. The connection
    // itself is closed when the client is released.
    void request_disconnect();

private:
    class Session;
    explicit MqttClient(std::unique_ptr<Session> session);

    std::unique_ptr<Session> session_;
};
