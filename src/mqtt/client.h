#pragma once
// An MQTT 3.1.1 client over plain TCP, driven on the caller's thread one event at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sandbox/mqtt_error.h"
#include "mqtt/options.h"
#include "base/result.h"

inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 16;
// What one read can take; a client is made only for a maximum packet size that fits.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 64 * 1024;

// SubscriptionRefused: the broker refused the filter of a SUBSCRIBE; the connection stays up.
enum class MqttEventKind { ConnAck, PubAck, SubAck, SubscriptionRefused, Publish, ConnectionError, End };

struct MqttEvent {
    MqttEventKind kind;
    // The payload of a Publish or the text of a ConnectionError; valid until the next pull.
    std::string_view data;
};

class MqttClient {
public:
    // Nothing is sent before the first pull.
    static Result<MqttClient, MqttError> create(const MqttOptions& options, std::size_t queue_capacity);

    MqttClient(MqttClient&&) noexcept;
    MqttClient& operator=(MqttClient&&) noexcept;
    ~MqttClient();

    // QoS 1, retain off. A topic holding a wildcard is refused here, an oversized packet (a topic
    // beyond the 16-bit field limit included) once it is sent.
    Result<void, MqttError> queue_publish(std::string_view topic, std::string_view payload);
    // QoS 1. A filter that breaks the wildcard rules is refused here, an oversized one once it is sent.
    Result<void, MqttError> queue_subscribe(std::string_view filter);
    // The first pull connects and waits for the CONNACK; the queued requests go out on the next.
    // Incoming QoS 1 messages are acknowledged without being asked.
    MqttEvent next_event();
    // Ends the event stream and sends the DISCONNECT, if the socket takes it at once. The connection
    // itself is closed when the client is released.
    void request_disconnect();

private:
    struct Session;
    explicit MqttClient(std::unique_ptr<Session> session);

    std::unique_ptr<Session> session_;
};

// A subscription filter by the wildcard rules: '#' alone and last in its level, '+' alone in its level.
bool is_valid_filter(std::string_view filter);
