#pragma once
// MQTT 3.1.1 packets on the wire: the ones we send, encoded, and the ones a broker sends, decoded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/options.h"

namespace zarvo::mqtt {

enum class PacketType : std::uint8_t {
    Connect = 1,
    ConnAck,
    Publish,
    PubAck,
    PubRec,
    PubRel,
    PubComp,
    Subscribe,
    SubAck,
    Unsubscribe,
    UnsubAck,
    PingReq,
    PingResp,
    Disconnect,
};

// The SUBACK return code of a filter the broker refused.
inline constexpr std::uint8_t SUBACK_REFUSED = 0x80;

// The longest string or binary field the protocol can carry (a 16-bit length prefix).
inline constexpr std::size_t MAX_FIELD_SIZE = 65535;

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

// Whole encoded sizes, fixed header included.
std::uint64_t connect_packet_size(const Options& options);
std::uint64_t publish_packet_size(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos = 1);
std::uint64_t subscribe_packet_size(std::size_t filter_size);

// The fixed header at the start of a received packet.
struct FrameHeader {
    std::uint8_t first_byte = 0;
    std::size_t header_size = 0;
    std::uint64_t remaining_length = 0;
    std::uint64_t size() const { return header_size + remaining_length; }
};

// What is wrong with a received packet.
struct PacketFault {
    enum class Kind {
        LengthTooLong,    // a remaining length longer than four bytes
        ReservedType,     // `value` is the type number, 0 or 15
        ReservedFlags,    // flags set that the type reserves
        WrongForm,        // a CONNACK that is not two bytes with only the session-present flag
        Qos3,             // a PUBLISH with QoS 3
        CutTopic,         // a PUBLISH ending inside its topic
        EmptyTopic,       // a PUBLISH topic that is no topic name: empty,
        TopicNotUtf8,     //   not UTF-8,
        NulInTopic,       //   holding U+0000,
        WildcardInTopic,  //   or holding a wildcard
        NoPacketId,       // a QoS 1 or 2 PUBLISH without its packet id
        WrongLength,      // a packet of fixed size that is not
        BadReturnCode,    // a SUBACK with `value` as a return code
    };
    Kind kind;
    PacketType type{};       // where the type is known
    std::uint8_t value = 0;  // as the kind says

    friend bool operator==(const PacketFault&, const PacketFault&) = default;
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

// A packet as the observer of a client sees it (Options::observer): the data, never a text.
struct PacketTrace {
    enum class Direction { Sent, Received };
    Direction direction = Direction::Sent;
    PacketType type{};
    std::uint8_t flags = 0;  // the fixed header's low four bits (PUBLISH: dup 0x08, QoS, retain 0x01)
    std::uint64_t remaining_length = 0;
    std::uint16_t packet_id = 0;   // 0 where the packet has none
    std::uint8_t qos = 0;          // PUBLISH; the QoS a SUBSCRIBE asks for
    std::string_view topic;        // PUBLISH topic, SUBSCRIBE filter
    std::size_t payload_size = 0;  // PUBLISH
    std::uint8_t return_code = 0;  // CONNACK, SUBACK
    // CONNECT only. Whether a password is sent, never the password.
    std::string_view client_id;
    std::optional<std::string_view> username;
    bool has_password = false;
    std::uint16_t keep_alive_s = 0;
    bool clean_session = false;
};

// The trace of one packet this client encoded, `frame` being the whole of it.
PacketTrace trace_sent(std::string_view frame);
// The trace of a received packet, decoded from a frame with `header`.
PacketTrace trace_received(const Packet& packet, const FrameHeader& header);

// `frame` is one whole packet as `header` describes it. A PUBLISH must carry a topic name, a SUBACK
// only known return codes.
Result<Packet, PacketFault> decode_packet(std::string_view frame, const FrameHeader& header);

}  // namespace zarvo::mqtt
