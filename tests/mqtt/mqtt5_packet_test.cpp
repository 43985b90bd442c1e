// The MQTT 5 wire format: what we send byte for byte, what a broker's packets say, and every way their
// properties and reason codes can be wrong.
#include <gtest/gtest.h>

#include <optional>

#include "mqtt/packet.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;
using namespace std::string_literals;

const Codec V5(ProtocolLevel::V5);

Result<Packet, PacketFault> decode_v5(const std::string& bytes, PacketV5& v5) {
    const auto header = read_frame_header(bytes);
    if (!header) return unexpected(header.error());
    EXPECT_TRUE(*header) << "no whole fixed header";
    EXPECT_EQ((*header)->size(), bytes.size()) << "the test's bytes are not one packet";
    return V5.decode(bytes, **header, v5);
}

TEST(Mqtt5Packet, EncodesTheConnectWithItsPropertiesAndTheWills) {
    Options options;
    options.protocol_version = ProtocolVersion::V5;
    options.client_id = "c";
    options.username = "u";
    options.password = "p";
    options.clean_session = false;
    options.session_expiry_s = 60;
    options.max_packet_size = 10240;
    Will will{"w", "bye", 1, true};
    will.delay_s = 5;
    will.properties.payload_format = 1;
    will.properties.user_properties = {{"k", "v"}};
    options.will = will;
    std::string out;
    V5.encode_connect(out, options);
    EXPECT_EQ(out, "\x10\x35"                                       // CONNECT, 53 bytes follow
                   "\x00\x04MQTT\x05"                               // protocol name and level 5
                   "\xec\x00\x1e"                                   // user, password, will retain, QoS 1, will
                   "\x0a\x11\x00\x00\x00\x3c\x27\x00\x00\x28\x00"   // session expiry 60, maximum packet 10240
                   "\x00\x01" "c"                                   // client id
                   "\x0e\x18\x00\x00\x00\x05\x01\x01"               // will delay 5, payload format 1
                   "\x26\x00\x01k\x00\x01v"                         // user property k=v
                   "\x00\x01w\x00\x03" "bye"                        // will topic and message
                   "\x00\x01u\x00\x01p"s);
    EXPECT_EQ(V5.connect_packet_size(options), out.size());
    // Without a session expiry, none is sent: the session ends with the connection.
    options = Options{};
    options.protocol_version = ProtocolVersion::V5;
    options.client_id = "c";
    options.max_packet_size = 10240;
    out.clear();
    V5.encode_connect(out, options);
    EXPECT_EQ(out, "\x10\x13\x00\x04MQTT\x05\x02\x00\x1e\x05\x27\x00\x00\x28\x00\x00\x01" "c"s);
}

TEST(Mqtt5Packet, EncodesPublishesWithPropertiesAndTopicAliases) {
    MessageProperties properties;
    properties.payload_format = 1;
    properties.message_expiry_s = 60;
    properties.content_type = "t";
    properties.response_topic = "r";
    properties.correlation_data = "\x00\xff"s;
    properties.user_properties = {{"k", "v"}};
    std::string out;
    V5.encode_publish(out, "a/b", "hi", 0x0102, 1, false, false, &properties, 1);
    EXPECT_EQ(out, "\x32\x28\x00\x03" "a/b" "\x01\x02"  // QoS 1, topic, packet id
                   "\x1e\x23\x00\x01"                   // 30 bytes of properties: topic alias 1,
                   "\x01\x01\x02\x00\x00\x00\x3c"       // payload format, message expiry,
                   "\x03\x00\x01t\x08\x00\x01r"         // content type, response topic,
                   "\x09\x00\x02\x00\xff"               // correlation data,
                   "\x26\x00\x01k\x00\x01v"             // a user property
                   "hi"s);
    EXPECT_EQ(V5.publish_packet_size(3, 2, 1, &properties, 1), out.size());
    out.clear();
    // The alias alone in place of the topic; no properties at all is an empty block.
    V5.encode_publish(out, "", "hi", 0x0102, 1, false, true, nullptr, 1);
    V5.encode_publish(out, "t", "m", 0, 0, true, false);
    EXPECT_EQ(out, "\x3a\x0a\x00\x00\x01\x02\x03\x23\x00\x01hi"
                   "\x31\x05\x00\x01t\x00m"s);
}

TEST(Mqtt5Packet, EncodesSubscribeOptionsAndDisconnectReasons) {
    std::string out;
    V5.encode_subscribe(out, "a/#", 7, 1, SubscribeOptions{true, true, 2});
    EXPECT_EQ(out, "\x82\x09\x00\x07\x00\x00\x03" "a/#" "\x2d"s);
    EXPECT_EQ(V5.subscribe_packet_size(3), out.size());
    out.clear();
    V5.encode_subscribe(out, "a", 8, 0);
    V5.encode_disconnect(out, 0);
    V5.encode_disconnect(out, REASON_MALFORMED_PACKET);
    // Success acknowledgements keep the short form, byte for byte the 3.1.1 one.
    V5.encode_ack(out, PacketType::PubAck, 0xBEEF);
    EXPECT_EQ(out, "\x82\x07\x00\x08\x00\x00\x01" "a" "\x00"
                   "\xe0\x00" "\xe0\x01\x81" "\x40\x02\xbe\xef"s);
}

TEST(Mqtt5Packet, ReadsWhatTheConnAckSaysOfTheBroker) {
    PacketV5 v5;
    const auto packet = decode_v5("\x20\x25\x01\x00\x22"
                                  "\x21\x00\x02"              // receive maximum 2
                                  "\x27\x00\x00\x00\x64"      // maximum packet size 100
                                  "\x22\x00\x05"              // topic alias maximum 5
                                  "\x12\x00\x02id"            // assigned client id
                                  "\x13\x00\x0a"              // server keep-alive 10
                                  "\x25\x00\x24\x01"          // no retain, maximum QoS 1
                                  "\x28\x00\x2a\x00"          // no wildcards, no shared subscriptions
                                  "\x26\x00\x01k\x00\x01v"s,  // a user property
                                  v5);
    ASSERT_TRUE(packet) << static_cast<int>(packet.error().kind);
    EXPECT_TRUE(packet->session_present);
    EXPECT_EQ(packet->return_code, 0);
    BrokerProperties expected;
    expected.receive_maximum = 2;
    expected.maximum_packet_size = 100;
    expected.topic_alias_maximum = 5;
    expected.assigned_client_id = "id";
    expected.server_keep_alive_s = 10;
    expected.retain_available = false;
    expected.maximum_qos = 1;
    expected.wildcard_subscription_available = false;
    expected.shared_subscription_available = false;
    expected.user_properties = {{"k", "v"}};
    EXPECT_EQ(v5.broker, expected);
    // A refusal with its reason string; a 3.1.1 broker's "unacceptable protocol level" in its own form.
    const std::string refused = "\x20\x09\x00\x87\x06\x1f\x00\x03" "acl"s;  // the views point into it
    ASSERT_TRUE(decode_v5(refused, v5));
    EXPECT_EQ(v5.reason_code, 0x87);
    EXPECT_EQ(v5.reason_string, "acl");
    const auto old = decode_v5("\x20\x02\x00\x01"s, v5);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->return_code, REASON_UNSUPPORTED_PROTOCOL_VERSION);
}

TEST(Mqtt5Packet, ReadsAMessagesPropertiesInOrderWithRepeatsKept) {
    PacketV5 v5;
    const std::string bytes = "\x32\x22\x00\x01t\x00\x09"
                                  "\x19\x01\x01\x03\x00\x01j"         // payload format 1, content type
                                  "\x26\x00\x01k\x00\x01" "1"         // k=1
                                  "\x26\x00\x01k\x00\x01" "2"         // k=2: kept, in order
                                  "\x0b\x05\x0b\x81\x01"              // subscription ids 5 and 129
                                  "pay"s;
    const auto packet = decode_v5(bytes, v5);
    ASSERT_TRUE(packet) << static_cast<int>(packet.error().kind);
    EXPECT_EQ(packet->topic, "t");
    EXPECT_EQ(packet->packet_id, 9);
    EXPECT_EQ(packet->payload, "pay");
    MessageProperties expected;
    expected.payload_format = 1;
    expected.content_type = "j";
    expected.user_properties = {{"k", "1"}, {"k", "2"}};
    expected.subscription_ids = {5, 129};
    EXPECT_EQ(v5.message, expected);
    // The next message's properties are its own.
    ASSERT_TRUE(decode_v5("\x30\x04\x00\x01t\x00"s, v5));
    EXPECT_TRUE(v5.message.empty());
}

TEST(Mqtt5Packet, ReadsReasonCodesInEveryFormTheyTake) {
    struct Case {
        std::string bytes;
        std::uint8_t reason_code;
        std::string_view reason_string;
    };
    const Case cases[] = {
        {"\x40\x02\x00\x05"s, 0x00, ""},                               // PUBACK, short form
        {"\x40\x03\x00\x05\x10"s, 0x10, ""},                           // no matching subscribers
        {"\x50\x04\x00\x05\x87\x00"s, 0x87, ""},                       // PUBREC refused, empty block
        {"\x40\x0a\x00\x05\x97\x06\x1f\x00\x03" "max"s, 0x97, "max"},  // quota exceeded, why
        {"\x70\x03\x00\x05\x92"s, 0x92, ""},                           // PUBCOMP: id not found
        {"\x90\x04\x00\x07\x00\x87"s, 0x87, ""},                       // SUBACK, refused filter
        {"\x90\x04\x00\x07\x00\x01"s, 0x01, ""},                       // SUBACK, granted QoS 1
        {"\xe0\x00"s, 0x00, ""},                                       // DISCONNECT, normal
        {"\xe0\x01\x8e"s, 0x8e, ""},                                   // session taken over
        {"\xe0\x0a\x9c\x08\x1c\x00\x01s\x1f\x00\x01r"s, 0x9c, "r"},    // use another server
    };
    for (const Case& c : cases) {
        PacketV5 v5;
        const auto packet = decode_v5(c.bytes, v5);
        ASSERT_TRUE(packet) << testing::PrintToString(c.bytes);
        EXPECT_EQ(v5.reason_code, c.reason_code) << testing::PrintToString(c.bytes);
        EXPECT_EQ(v5.reason_string, c.reason_string) << testing::PrintToString(c.bytes);
    }
    PacketV5 v5;
    ASSERT_TRUE(decode_v5(cases[std::size(cases) - 1].bytes, v5));
    EXPECT_EQ(v5.server_reference, "s");
}

TEST(Mqtt5Packet, RefusesMalformedPropertiesAndReasonCodes) {
    using Kind = PacketFault::Kind;
    struct Case {
        std::string bytes;
        PacketFault fault;
    };
    const Case cases[] = {
        // Given twice where once is allowed.
        {"\x20\x09\x00\x00\x06\x21\x00\x02\x21\x00\x03"s, {Kind::PropertyRepeated, PacketType::ConnAck, 0x21}},
        {"\x40\x0b\x00\x05\x80\x07\x1f\x00\x01" "a\x1f\x00\x00"s, {Kind::PropertyRepeated, PacketType::PubAck, 0x1f}},
        // An identifier the standard does not define, or one this packet may not carry.
        {"\x40\x05\x00\x05\x80\x01\x05"s, {Kind::PropertyUnknown, PacketType::PubAck, 0x05}},
        {"\x30\x08\x00\x01t\x04\x12\x00\x01x"s, {Kind::PropertyNotAllowed, PacketType::Publish, 0x12}},
        {"\x20\x07\x00\x00\x04\x15\x00\x01m"s, {Kind::PropertyNotAllowed, PacketType::ConnAck, 0x15}},
        {"\x40\x06\x00\x05\x80\x02\x17\x01"s, {Kind::PropertyNotAllowed, PacketType::PubAck, 0x17}},
        // Lengths past the end: of the block, of a value inside it, of a length itself.
        {"\x40\x04\x00\x05\x00\x05"s, {Kind::PropertiesCut, PacketType::PubAck}},
        {"\x40\x07\x00\x05\x80\x03\x1f\x00\x09"s, {Kind::PropertiesCut, PacketType::PubAck}},
        {"\x30\x05\x00\x01t\xff\xff"s, {Kind::PropertiesCut, PacketType::Publish}},
        {"\x40\x05\x00\x05\x80\x01\x80"s, {Kind::PropertiesCut, PacketType::PubAck}},
        // Strings that are not UTF-8 or hold U+0000.
        {"\x40\x08\x00\x05\x80\x04\x1f\x00\x01\xff"s, {Kind::PropertyNotUtf8, PacketType::PubAck, 0x1f}},
        {"\x30\x0c\x00\x01t\x07\x26\x00\x01k\x00\x01\x00" "p"s, {Kind::PropertyNotUtf8, PacketType::Publish, 0x26}},
        // Values out of range: a limit of 0, a QoS of 2, an alias we never allowed, a subscription id of 0.
        {"\x20\x06\x00\x00\x03\x21\x00\x00"s, {Kind::PropertyBadValue, PacketType::ConnAck, 0x21}},
        {"\x20\x05\x00\x00\x02\x24\x02"s, {Kind::PropertyBadValue, PacketType::ConnAck, 0x24}},
        {"\x30\x07\x00\x01t\x03\x23\x00\x01"s, {Kind::PropertyBadValue, PacketType::Publish, 0x23}},
        {"\x30\x06\x00\x01t\x02\x0b\x00"s, {Kind::PropertyBadValue, PacketType::Publish, 0x0b}},
        {"\x30\x06\x00\x01t\x02\x01\x02"s, {Kind::PropertyBadValue, PacketType::Publish, 0x01}},
        // Reason codes the packet may not carry, and bytes after the properties.
        {"\x40\x03\x00\x05\x05"s, {Kind::BadReasonCode, PacketType::PubAck, 0x05}},
        {"\x20\x03\x00\x01\x00"s, {Kind::BadReasonCode, PacketType::ConnAck, 0x01}},
        {"\x90\x04\x00\x07\x00\x03"s, {Kind::BadReasonCode, PacketType::SubAck, 0x03}},
        {"\xe0\x01\x01"s, {Kind::BadReasonCode, PacketType::Disconnect, 0x01}},
        {"\x40\x05\x00\x05\x00\x00\x00"s, {Kind::WrongLength, PacketType::PubAck}},
        {"\x90\x03\x00\x07\x00"s, {Kind::WrongLength, PacketType::SubAck}},
        // No enhanced authentication was asked for.
        {"\xf0\x00"s, {Kind::AuthPacket, {}, 15}},
    };
    for (const Case& c : cases) {
        PacketV5 v5;
        const auto packet = decode_v5(c.bytes, v5);
        ASSERT_FALSE(packet) << testing::PrintToString(c.bytes);
        EXPECT_EQ(packet.error(), c.fault) << testing::PrintToString(c.bytes) << " gave kind "
                                           << static_cast<int>(packet.error().kind) << " value "
                                           << int{packet.error().value};
    }
}

// Under 3.1.1 nothing of MQTT 5 is read: the same bytes mean what they always did.
TEST(Mqtt5Packet, TheLevelDecidesHowAPacketReads) {
    const Codec v311;
    PacketV5 v5;
    const std::string puback = "\x40\x03\x00\x05\x87"s;
    const auto header = read_frame_header(puback);
    ASSERT_TRUE(header && *header);
    EXPECT_EQ(v311.decode(puback, **header, v5).error().kind, PacketFault::Kind::WrongLength);
    const auto packet = V5.decode(puback, **header, v5);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->v5->reason_code, 0x87);
}

}  // namespace
