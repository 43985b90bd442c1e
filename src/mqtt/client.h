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

enum class MqttEventKind { ConnAck, PubAck, SubAck, Publish, ConnectionError, End };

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

    // QoS 1, retain off. A topic holding a wildcard is refused here, an oversized packet once it is sent.
    Result<void, MqttError> queue_publish(std::string_view topic, std::string_view payload);
    // QoS 1. A filter that breaks the wildcard rules is refused here.
    Result<void, MqttError> queue_subscribe(std::string_view filter);
    // The first pull connects and waits for the CONNACK; the queued requests go out on the next.
    // Incoming QoS 1 messages are acknowledged without being asked.
    MqttEvent next_event();
    // Ends the event stream; the DISCONNECT goes out, if it can at once, when the client is released.
    void request_disconnect();

private:
    struct Session;
    explicit MqttClient(std::unique_ptr<Session> session);

    std::unique_ptr<Session> session_;
};

// A subscription filter by the wildcard rules: '#' alone and last in its level, '+' alone in its level.
bool is_valid_filter(std::string_view filter);
