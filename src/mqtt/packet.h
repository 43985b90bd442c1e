#pragma once
// MQTT packets on the wire: the ones we send, encoded, and the ones a broker sends, decoded. The
// library's own; what its callers see of packets is in mqtt/packets.h. The session holds a Codec for the
// protocol version it speaks; the free functions are version 3.1.1's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/options.h"
#include "mqtt/packets.h"
#include "mqtt/properties.h"

namespace zarvo::mqtt {

// The SUBACK return code of a filter the broker refused.
inline constexpr std::uint8_t SUBACK_REFUSED = 0x80;

// Each appends one whole packet to `out`. The fields must fit (MAX_FIELD_SIZE); callers check first.
void encode_connect(std::string& out, const Options& options);
// QoS 0 (no packet id: `packet_id` is not used), 1 or 2.
void encode_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint16_t packet_id,
                    std::uint8_t qos = 1, bool retain = false, bool dup = false);
// One filter with its requested QoS.
void encode_subscribe(std::string& out, std::string_view filter, std::uint16_t packet_id, std::uint8_t qos = 1);
// PUBACK, PUBREC, PUBREL or PUBCOMP.
void encode_ack(std::string& out, PacketType type, std::uint16_t packet_id);
// PINGREQ or DISCONNECT.
void encode_bare(std::string& out, PacketType type);

// The whole encoded size of a CONNECT, fixed header included.
std::uint64_t connect_packet_size(const Options& options);

// The fixed header at the start of a received packet.
struct FrameHeader {
    std::uint8_t first_byte = 0;
    std::size_t header_size = 0;
    std::uint64_t remaining_length = 0;
    std::uint64_t size() const { return header_size + remaining_length; }
};

// Nothing while `bytes` holds only part of a fixed header; the fault of a malformed one.
Result<std::optional<FrameHeader>, PacketFault> read_frame_header(std::string_view bytes);

// What an MQTT 5 packet carries beyond the fields 3.1.1 has; the views point into the bytes it was decoded
// from. The decoder fills one its caller keeps, so a 3.1.1 packet carries none of it.
struct PacketV5 {
    std::uint8_t reason_code = 0;  // CONNACK, the acknowledgements, SUBACK (its first filter's), DISCONNECT
    std::string_view reason_string;
    std::string_view server_reference;              // DISCONNECT
    std::optional<std::uint32_t> session_expiry_s;  // DISCONNECT
    MessageProperties message;                      // PUBLISH
    BrokerProperties broker;                        // CONNACK
};

// A packet the broker sent. The views point into the bytes it was decoded from.
struct Packet {
    PacketType type{};
    std::uint8_t flags = 0;
    std::uint16_t packet_id = 0;   // acknowledgements, SUBACK, and PUBLISH with QoS above 0
    std::uint8_t return_code = 0;  // CONNACK, and SUBACK (its first filter's)
    bool session_present = false;  // CONNACK
    std::uint8_t qos = 0;          // PUBLISH
    std::uint64_t size = 0;        // fixed header included
    std::string_view topic;        // PUBLISH
    std::string_view payload;      // PUBLISH
    const PacketV5* v5 = nullptr;  // MQTT 5 only
};

// The trace of one packet this client encoded, `frame` being the whole of it.
PacketTrace trace_sent(std::string_view frame);
// The trace of a received packet, decoded from a frame with `header`.
PacketTrace trace_received(const Packet& packet, const FrameHeader& header);

// `frame` is one whole packet as `header` describes it. A PUBLISH must carry a topic name, a SUBACK
// only known return codes.
Result<Packet, PacketFault> decode_packet(std::string_view frame, const FrameHeader& header);

// MQTT 5's forms of the same packets. A topic alias of 0 is none; with one, an empty topic stands for it.
void encode_connect_v5(std::string& out, const Options& options);
std::uint64_t connect_packet_size_v5(const Options& options);
void encode_publish_v5(std::string& out, std::string_view topic, std::string_view payload, std::uint16_t packet_id,
                       std::uint8_t qos, bool retain, bool dup, const MessageProperties* properties,
                       std::uint16_t topic_alias);
std::uint64_t publish_packet_size_v5(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos,
                                     const MessageProperties* properties, std::uint16_t topic_alias);
void encode_subscribe_v5(std::string& out, std::string_view filter, std::uint16_t packet_id, std::uint8_t qos,
                         const SubscribeOptions& options);
std::uint64_t subscribe_packet_size_v5(std::size_t filter_size);
// A DISCONNECT with `reason_code`; 0 is the short form, the same bytes as 3.1.1's.
void encode_disconnect_v5(std::string& out, std::uint8_t reason_code);
// As decode_packet, with MQTT 5's reason codes and properties put into `v5`.
Result<Packet, PacketFault> decode_packet_v5(std::string_view frame, const FrameHeader& header, PacketV5& v5);
PacketTrace trace_sent_v5(std::string_view frame, MessageProperties& properties);
PacketTrace trace_received_v5(const Packet& packet, const FrameHeader& header);

// The versions of the protocol, by the level byte their CONNECT carries.
enum class ProtocolLevel : std::uint8_t { V3_1_1 = 4, V5 = 5 };

// The encoders and decoder of one protocol version, chosen once per client. Its callers name no version:
// another goes in as an enumerator, each member choosing by the level. The fixed header is the same in all
// of them (read_frame_header).
class Codec {
public:
    explicit Codec(ProtocolLevel level = ProtocolLevel::V3_1_1) : level_(level) {}
    ProtocolLevel level() const { return level_; }

    bool v5() const { return level_ == ProtocolLevel::V5; }

    void encode_connect(std::string& out, const Options& options) const {
        if (v5()) return encode_connect_v5(out, options);
        mqtt::encode_connect(out, options);
    }
    // MQTT 5 takes the properties and topic alias; 3.1.1 never has any.
    void encode_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint16_t packet_id,
                        std::uint8_t qos = 1, bool retain = false, bool dup = false,
                        const MessageProperties* properties = nullptr, std::uint16_t topic_alias = 0) const {
        if (v5()) return encode_publish_v5(out, topic, payload, packet_id, qos, retain, dup, properties, topic_alias);
        mqtt::encode_publish(out, topic, payload, packet_id, qos, retain, dup);
    }
    std::uint64_t publish_packet_size(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos,
                                      const MessageProperties* properties = nullptr,
                                      std::uint16_t topic_alias = 0) const {
        if (v5()) return publish_packet_size_v5(topic_size, payload_size, qos, properties, topic_alias);
        return mqtt::publish_packet_size(topic_size, payload_size, qos);
    }
    void encode_subscribe(std::string& out, std::string_view filter, std::uint16_t packet_id, std::uint8_t qos = 1,
                          const SubscribeOptions& options = {}) const {
        if (v5()) return encode_subscribe_v5(out, filter, packet_id, qos, options);
        mqtt::encode_subscribe(out, filter, packet_id, qos);
    }
    std::uint64_t subscribe_packet_size(std::size_t filter_size) const {
        return v5() ? subscribe_packet_size_v5(filter_size) : mqtt::subscribe_packet_size(filter_size);
    }
    // Acknowledgements of success have the same short form in both.
    void encode_ack(std::string& out, PacketType type, std::uint16_t packet_id) const {
        mqtt::encode_ack(out, type, packet_id);
    }
    void encode_bare(std::string& out, PacketType type) const { mqtt::encode_bare(out, type); }
    // MQTT 5 only; the DISCONNECT's reason code.
    void encode_disconnect(std::string& out, std::uint8_t reason_code) const { encode_disconnect_v5(out, reason_code); }
    std::uint64_t connect_packet_size(const Options& options) const {
        return v5() ? connect_packet_size_v5(options) : mqtt::connect_packet_size(options);
    }

    // `v5` takes what an MQTT 5 packet carries beyond 3.1.1's fields; under 3.1.1 it is left alone.
    Result<Packet, PacketFault> decode(std::string_view frame, const FrameHeader& header, PacketV5& v5) const {
        if (this->v5()) return decode_packet_v5(frame, header, v5);
        return decode_packet(frame, header);
    }
    // `properties` holds a sent PUBLISH's properties while the trace is looked at.
    PacketTrace trace_sent(std::string_view frame, MessageProperties& properties) const {
        return v5() ? trace_sent_v5(frame, properties) : mqtt::trace_sent(frame);
    }
    PacketTrace trace_received(const Packet& packet, const FrameHeader& header) const {
        return v5() ? trace_received_v5(packet, header) : mqtt::trace_received(packet, header);
    }

private:
    ProtocolLevel level_;
};

}  // namespace zarvo::mqtt
