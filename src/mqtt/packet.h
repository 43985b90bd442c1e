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
};

// The trace of one packet this client encoded, `frame` being the whole of it.
PacketTrace trace_sent(std::string_view frame);
// The trace of a received packet, decoded from a frame with `header`.
PacketTrace trace_received(const Packet& packet, const FrameHeader& header);

// `frame` is one whole packet as `header` describes it. A PUBLISH must carry a topic name, a SUBACK
// only known return codes.
Result<Packet, PacketFault> decode_packet(std::string_view frame, const FrameHeader& header);

// The versions of the protocol, by the level byte their CONNECT carries.
enum class ProtocolLevel : std::uint8_t { V3_1_1 = 4 };

// The encoders and decoder of one protocol version, chosen once per client. Its callers name no version:
// another goes in as an enumerator, each member choosing by the level. The fixed header is the same in all
// of them (read_frame_header).
class Codec {
public:
    explicit Codec(ProtocolLevel level = ProtocolLevel::V3_1_1) : level_(level) {}
    ProtocolLevel level() const { return level_; }

    void encode_connect(std::string& out, const Options& options) const { mqtt::encode_connect(out, options); }
    void encode_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint16_t packet_id,
                        std::uint8_t qos = 1, bool retain = false, bool dup = false) const {
        mqtt::encode_publish(out, topic, payload, packet_id, qos, retain, dup);
    }
    void encode_subscribe(std::string& out, std::string_view filter, std::uint16_t packet_id,
                          std::uint8_t qos = 1) const {
        mqtt::encode_subscribe(out, filter, packet_id, qos);
    }
    void encode_ack(std::string& out, PacketType type, std::uint16_t packet_id) const {
        mqtt::encode_ack(out, type, packet_id);
    }
    void encode_bare(std::string& out, PacketType type) const { mqtt::encode_bare(out, type); }
    std::uint64_t connect_packet_size(const Options& options) const { return mqtt::connect_packet_size(options); }

    Result<Packet, PacketFault> decode(std::string_view frame, const FrameHeader& header) const {
        return decode_packet(frame, header);
    }
    PacketTrace trace_sent(std::string_view frame) const { return mqtt::trace_sent(frame); }
    PacketTrace trace_received(const Packet& packet, const FrameHeader& header) const {
        return mqtt::trace_received(packet, header);
    }

private:
    ProtocolLevel level_;
};

}  // namespace zarvo::mqtt
