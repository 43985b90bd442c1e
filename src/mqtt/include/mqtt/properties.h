#pragma once
// MQTT 5.0 on request: the protocol level, the properties a caller sets and reads, reason codes, and what a
// broker says of itself in its CONNACK. Under 3.1.1 none of it goes on the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::mqtt {

// The CONNECT's protocol level byte.
enum class ProtocolVersion : std::uint8_t {
    V3_1_1 = 4,
    V5 = 5,
};

struct UserProperty {
    std::string key;
    std::string value;
    friend bool operator==(const UserProperty&, const UserProperty&) = default;
};

// The properties of an application message: set on a publish or a will, read from a message received.
// Only what is present goes on the wire.
struct MessageProperties {
    std::optional<std::uint8_t> payload_format;  // 0: unspecified bytes, 1: UTF-8 text
    std::optional<std::uint32_t> message_expiry_s;
    std::optional<std::string> content_type;
    std::optional<std::string> response_topic;
    std::optional<std::string> correlation_data;  // binary data
    std::vector<UserProperty> user_properties;    // in order, duplicates kept
    // Received only: the identifiers of the subscriptions the message matched.
    std::vector<std::uint32_t> subscription_ids;

    bool empty() const {
        return !payload_format && !message_expiry_s && !content_type && !response_topic && !correlation_data &&
               user_properties.empty() && subscription_ids.empty();
    }
    friend bool operator==(const MessageProperties&, const MessageProperties&) = default;
};

// A subscription's options beyond its QoS (MQTT 5.0 §3.8.3.1); under 3.1.1 only the defaults are taken.
struct SubscribeOptions {
    bool no_local = false;
    bool retain_as_published = false;
    std::uint8_t retain_handling = 0;  // 0, 1 or 2
    friend bool operator==(const SubscribeOptions&, const SubscribeOptions&) = default;
};

// What the broker's CONNACK said of itself, with the protocol's defaults for what it left out. Under 3.1.1
// every field keeps its default.
struct BrokerProperties {
    std::uint16_t receive_maximum = 65535;
    std::optional<std::uint32_t> maximum_packet_size;
    std::uint16_t topic_alias_maximum = 0;
    std::uint8_t maximum_qos = 2;
    bool retain_available = true;
    bool wildcard_subscription_available = true;
    bool subscription_ids_available = true;
    bool shared_subscription_available = true;
    std::optional<std::uint16_t> server_keep_alive_s;
    std::optional<std::uint32_t> session_expiry_s;
    std::optional<std::string> assigned_client_id;
    std::optional<std::string> server_reference;
    std::optional<std::string> response_information;
    std::optional<std::string> reason_string;
    std::vector<UserProperty> user_properties;
    friend bool operator==(const BrokerProperties&, const BrokerProperties&) = default;
};

// A reason code (MQTT 5.0 §2.4): below 0x80 success, from 0x80 a failure.
inline constexpr std::uint8_t REASON_FAILURE = 0x80;
inline constexpr std::uint8_t REASON_MALFORMED_PACKET = 0x81;
inline constexpr std::uint8_t REASON_PROTOCOL_ERROR = 0x82;
inline constexpr std::uint8_t REASON_UNSUPPORTED_PROTOCOL_VERSION = 0x84;
inline constexpr std::uint8_t REASON_SESSION_TAKEN_OVER = 0x8E;
inline constexpr std::uint8_t REASON_PACKET_TOO_LARGE = 0x95;

// The name the standard gives `code` ("Not authorized", "Session taken over"); for 0x00, whose name
// depends on the packet, "Success"; empty for a code the standard does not define.
std::string_view reason_code_name(std::uint8_t code);

}  // namespace zarvo::mqtt
