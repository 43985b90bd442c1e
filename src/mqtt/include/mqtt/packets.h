#pragma once
// What a caller sees of MQTT packets: their types and names, what the client found wrong with one it
// received, what its observer is told of each, and the sizes of the packets it sends. The codec itself is
// the library's own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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
    // 15: AUTH in MQTT 5, reserved in 3.1.1; named by PacketFault::Kind::AuthPacket, never decoded.
};

// The type's name as the protocol writes it ("PUBACK"); "RESERVED" for 0 and 15.
std::string_view packet_type_name(PacketType type);

// The longest string or binary field the protocol can carry (a 16-bit length prefix).
inline constexpr std::size_t MAX_FIELD_SIZE = 65535;

// Whole encoded sizes, fixed header included, of the packets a client sends for a caller: one over the
// limit of the options is refused when it is queued (SendOversize).
std::uint64_t publish_packet_size(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos = 1);
std::uint64_t subscribe_packet_size(std::size_t filter_size);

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
        // MQTT 5 (`value` the property identifier where one is concerned):
        BadReasonCode,       // a reason code the packet may not carry
        PropertyUnknown,     // an identifier the standard does not define
        PropertyNotAllowed,  // a property the packet type may not carry
        PropertyRepeated,    // a property given twice that may be given once
        PropertyBadValue,    // a value out of its range
        PropertyNotUtf8,     // a string property that is not UTF-8 or holds U+0000
        PropertiesCut,       // property lengths past the end of the packet
        AuthPacket,          // AUTH: no enhanced authentication was asked for
    };
    Kind kind;
    PacketType type{};       // where the type is known
    std::uint8_t value = 0;  // as the kind says

    friend bool operator==(const PacketFault&, const PacketFault&) = default;
};

struct MessageProperties;
struct BrokerProperties;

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
    // MQTT 5: the reason code of CONNACK, PUBACK, PUBREC, PUBREL, PUBCOMP, DISCONNECT; the properties of a
    // PUBLISH; what the CONNACK said. Null where there are none.
    std::uint8_t reason_code = 0;
    std::uint16_t topic_alias = 0;  // a PUBLISH's, 0 for none; its topic is empty once the alias is known
    const MessageProperties* properties = nullptr;
    const BrokerProperties* broker = nullptr;
    std::string_view reason_string;
};

}  // namespace zarvo::mqtt
