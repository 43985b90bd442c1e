// The MQTT 3.1.1 wire format: what we send byte for byte, and how received bytes are framed and read.
#include <gtest/gtest.h>

#include <optional>

#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "mqtt/topic_rules.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

using namespace std::string_literals;

Packet decoded(const std::string& bytes) {
    const auto header = read_frame_header(bytes);
    EXPECT_TRUE(header && *header) << "no whole fixed header";
    const auto packet = decode_packet(bytes, **header);
    EXPECT_TRUE(packet) << "fault kind " << static_cast<int>(packet.error().kind);
    return *packet;
}

// The fault found in `bytes`; nothing when they decode.
std::optional<PacketFault> decode_error(const std::string& bytes) {
    const auto header = read_frame_header(bytes);
    if (!header) return header.error();
    const auto packet = decode_packet(bytes, **header);
    if (packet) return std::nullopt;
    return packet.error();
}

TEST(MqttPacket, EncodesTheConnectOfAProfile) {
    Options options;
    options.client_id = "dev-pub";
    options.username = "alice";
    // The s suffix keeps the zero byte inside the password, making it three bytes long; a plain
    // literal would end at "t".
    options.password = "t\0k"s;
    std::string out;
    encode_connect(out, options);
    // The length is 10 bytes up to the keep-alive, then 2 + 7, 2 + 5 and 2 + 3 for the fields, 31
    // in all. The literals are split so that a hex escape does not swallow a following letter such
    // as the "d" of "dev-pub".
    EXPECT_EQ(out, "\x10\x1f"                   // CONNECT, 31 bytes follow
                   "\x00\x04MQTT\x04"           // protocol name and level 4
                   "\xc2\x00\x1e"               // user name, password, clean session; keep-alive 30
                   "\x00\x07" "dev-pub"
                   "\x00\x05" "alice"
                   "\x00\x03" "t\0k"s);
}

// The flags say which of the two follow; an absent one is not sent as an empty field.
TEST(MqttPacket, SendsOnlyTheCredentialsGiven) {
    Options options;
    options.client_id = "c";
    options.keep_alive_s = 0;
    std::string out;
    encode_connect(out, options);
    EXPECT_EQ(out, "\x10\x0d\x00\x04MQTT\x04\x02\x00\x00\x00\x01" "c"s);
    // The encoders append to `out`, so it has to be emptied before each separate comparison.
    out.clear();
    // An empty user name still counts as given: flag 0x80 joins clean session 0x02, and a zero
    // length is sent. Only an unset optional leaves the field out.
    options.username = "";
    encode_connect(out, options);
    EXPECT_EQ(out, "\x10\x0f\x00\x04MQTT\x04\x82\x00\x00\x00\x01" "c" "\x00\x00"s);
    out.clear();
    options.username.reset();
    options.password = "p";
    encode_connect(out, options);
    EXPECT_EQ(out, "\x10\x10\x00\x04MQTT\x04\x42\x00\x00\x00\x01" "c" "\x00\x01p"s);
}

// The will's flag, QoS and retain bit in the connect flags, its topic and message after the client id;
// a session kept is clean session off.
TEST(MqttPacket, EncodesTheWillAndAKeptSession) {
    Options options;
    options.client_id = "c";
    // Two different bytes show that the high one is sent first.
    options.keep_alive_s = 0x0102;
    options.clean_session = false;
    options.will = Will{"w/t", "by\0e"s, 2, true};
    options.username = "u";
    std::string out;
    encode_connect(out, options);
    EXPECT_EQ(out,
              "\x10\x1b\x00\x04MQTT\x04"
              "\xb4\x01\x02"  // user name, will retain, will QoS 2, will; no clean session
              "\x00\x01"
              "c"
              "\x00\x03"
              "w/t"
              "\x00\x04"
              "by\0e"
              "\x00\x01"
              "u"s);
    out.clear();
    // An empty will message is still sent, as a zero length. The flags are will 0x04 plus QoS 1 as
    // 0x08, giving 0x0c.
    options.will = Will{"w", "", 1, false};
    options.username.reset();
    encode_connect(out, options);
    EXPECT_EQ(out,
              "\x10\x12\x00\x04MQTT\x04\x0c\x01\x02\x00\x01"
              "c"
              "\x00\x01w\x00\x00"s);
}

// DUP marks a QoS 1 or 2 message sent again; QoS 0 has no such flag.
TEST(MqttPacket, SetsDupOnlyAboveQos0) {
    std::string out;
    // The numbers and flags after the payload are packet id, QoS, retain and DUP. The first byte
    // is 0x30 plus 8 for DUP, twice the QoS and 1 for retain, so QoS 1 with DUP gives 0x3a. QoS 0
    // also drops the packet id, which shortens the rest from 6 bytes to 4.
    encode_publish(out, "t", "m", 5, 1, false, true);
    encode_publish(out, "t", "m", 5, 2, true, true);
    encode_publish(out, "t", "m", 5, 0, false, true);
    EXPECT_EQ(out,
              "\x3a\x06\x00\x01t\x00\x05m"  // QoS 1, DUP
              "\x3d\x06\x00\x01t\x00\x05m"  // QoS 2, DUP, retain
              "\x30\x04\x00\x01tm"s);       // QoS 0
}

TEST(MqttPacket, EncodesPublishSubscribeAndAcknowledgements) {
    std::string out;
    // Left out, the trailing arguments mean QoS 1 without retain or DUP, hence 0x32.
    encode_publish(out, "a/b", "hi", 0x0102);
    EXPECT_EQ(out, "\x32\x09\x00\x03" "a/b" "\x01\x02" "hi"s);
    out.clear();
    // The low four bits of 0x82 are fixed by the protocol for SUBSCRIBE. The closing byte asks for
    // QoS 1.
    encode_subscribe(out, "a/#", 7);
    EXPECT_EQ(out, "\x82\x08\x00\x07\x00\x03" "a/#" "\x01"s);
    out.clear();
    encode_ack(out, PacketType::PubAck, 0xBEEF);
    encode_bare(out, PacketType::PingReq);
    encode_bare(out, PacketType::Disconnect);
    EXPECT_EQ(out, "\x40\x02\xbe\xef\xc0\x00\xe0\x00"s);
}

TEST(MqttPacket, SizesMatchTheEncodingAcrossRemainingLengthBoundaries) {
    // The rest of the packet is the payload plus 5 bytes: topic length, the one-letter topic and
    // packet id. The pairs straddle the points where the length field grows by a byte: 122 gives
    // 127 and 123 gives 128, and likewise at 16383/16384 and 2097151/2097152.
    for (const std::size_t payload : {0, 122, 123, 16378, 16379, 2097146, 2097147}) {
        std::string out;
        encode_publish(out, "t", std::string(payload, 'p'), 1);
        EXPECT_EQ(publish_packet_size(1, payload), out.size()) << payload;
        const auto header = read_frame_header(out);
        ASSERT_TRUE(header && *header);
        EXPECT_EQ((*header)->size(), out.size()) << payload;
    }
    std::string out;
    // 200 + 5 = 205 is above 127, so this size needs a two-byte length field.
    encode_subscribe(out, std::string(200, 'f'), 1);
    EXPECT_EQ(subscribe_packet_size(200), out.size());
}

TEST(MqttPacket, FramesOnlyWholeFixedHeaders) {
    for (const std::string& partial : {""s, "\x30"s, "\x30\x80"s, "\x30\xff\xff\xff"s}) {
        const auto header = read_frame_header(partial);
        ASSERT_TRUE(header);
        EXPECT_FALSE(*header) << partial.size();
    }
    const auto largest = read_frame_header("\x30\xff\xff\xff\x7f"s);
    ASSERT_TRUE(largest && *largest);
    EXPECT_EQ((*largest)->remaining_length, 268435455u);
    EXPECT_EQ((*largest)->header_size, 5u);
    EXPECT_EQ(read_frame_header("\x30\xff\xff\xff\xff\x01"s).error(), PacketFault{PacketFault::Kind::LengthTooLong});
}

TEST(MqttPacket, DecodesWhatABrokerSends) {
    const Packet connack = decoded("\x20\x02\x01\x05"s);
    EXPECT_EQ(connack.type, PacketType::ConnAck);
    EXPECT_EQ(connack.return_code, 5);

    // The views point into the received bytes, which must outlive them.
    const std::string qos1_bytes = "\x32\x09\x00\x03" "a/b" "\x00\x2a" "hi"s;
    const Packet qos1 = decoded(qos1_bytes);
    EXPECT_EQ(qos1.qos, 1);
    EXPECT_EQ(qos1.packet_id, 42);
    EXPECT_EQ(qos1.topic, "a/b");
    EXPECT_EQ(qos1.payload, "hi");

    const std::string qos0_bytes = "\x31\x05\x00\x01" "t" "\xff\x41"s;
    const Packet qos0 = decoded(qos0_bytes);
    EXPECT_EQ(qos0.qos, 0);
    EXPECT_EQ(qos0.payload, "\xff\x41");

    const Packet suback = decoded("\x90\x03\x00\x09\x01"s);
    EXPECT_EQ(suback.type, PacketType::SubAck);
    EXPECT_EQ(suback.packet_id, 9);
    EXPECT_EQ(suback.size, 5u);
    const Packet pingresp = decoded("\xd0\x00"s);
    EXPECT_EQ(pingresp.type, PacketType::PingResp);
    EXPECT_EQ(pingresp.packet_id, 0);
    EXPECT_EQ(pingresp.size, 2u);
}

TEST(MqttPacket, RefusesMalformedPackets) {
    using Kind = PacketFault::Kind;
    const std::pair<std::string, PacketFault> cases[] = {
        {"\x00\x00"s, {Kind::ReservedType, {}, 0}},
        {"\xf0\x00"s, {Kind::ReservedType, {}, 15}},
        {"\x21\x02\x00\x00"s, {Kind::ReservedFlags, PacketType::ConnAck}},
        {"\x20\x03\x00\x00\x00"s, {Kind::WrongForm, PacketType::ConnAck}},
        {"\x20\x02\x02\x00"s, {Kind::WrongForm, PacketType::ConnAck}},
        {"\x36\x05\x00\x01"
         "t\x00\x01"s,
         {Kind::Qos3, PacketType::Publish}},
        {"\x30\x03\x00\x05"
         "t"s,
         {Kind::CutTopic, PacketType::Publish}},
        {"\x32\x04\x00\x01"
         "t\x00"s,
         {Kind::NoPacketId, PacketType::Publish}},
        {"\x30\x02\x00\x00"s, {Kind::EmptyTopic, PacketType::Publish}},
        {"\x40\x03\x00\x01\x00"s, {Kind::WrongLength, PacketType::PubAck}},
        {"\x62\x01\x00"s, {Kind::WrongLength, PacketType::PubRel}},
        {"\x60\x02\x00\x01"s, {Kind::ReservedFlags, PacketType::PubRel}},
        {"\x90\x02\x00\x01"s, {Kind::WrongLength, PacketType::SubAck}},
        {"\x90\x03\x00\x01\x03"s, {Kind::BadReturnCode, PacketType::SubAck, 3}},
        {"\xd0\x01\x00"s, {Kind::WrongLength, PacketType::PingResp}},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_error(bytes), expected) << bytes.size();
}

TEST(MqttClient, IsNotMadeForPacketsItsReceiveBufferCannotHold) {
    Options options;
    options.client_id = "dev-sub";
    options.max_packet_size = 1 << 20;
    const auto refused = Client::create(options, REQUEST_QUEUE_CAPACITY);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Error{PacketLimitTooLarge{1048576, RECEIVE_BUFFER_SIZE}}));
    options.max_packet_size = Options().max_packet_size;
    EXPECT_TRUE(Client::create(options, REQUEST_QUEUE_CAPACITY));
}

// The broker drops a CONNECT over its packet limit without a CONNACK, which looks like a network fault:
// the whole CONNECT is measured before anything connects.
TEST(MqttClient, IsNotMadeForACONNECTOverThePacketLimit) {
    const Error over{ConnectOversize{10241, 10240}};
    Options options;
    options.max_packet_size = 10240;
    // 1 type byte, 2 length bytes, 10 bytes of protocol name, level, flags and keep-alive, then the id's field.
    options.client_id = std::string(10225, 'c');
    EXPECT_TRUE(Client::create(options, REQUEST_QUEUE_CAPACITY));
    options.client_id += 'c';
    auto refused = Client::create(options, REQUEST_QUEUE_CAPACITY);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), over);

    // The will's fields, the user name and the password count as much as the id.
    options.client_id = "dev-pub";
    options.username = "alice";
    options.password = "tok";
    options.will = Will{"w", std::string(10201, 'm'), 1, false};
    EXPECT_TRUE(Client::create(options, REQUEST_QUEUE_CAPACITY));
    options.will->message += 'm';
    refused = Client::create(options, REQUEST_QUEUE_CAPACITY);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), over);

    // Beyond a field's 16-bit length, the CONNECT is over any limit the client can be made for.
    options.will.reset();
    options.max_packet_size = RECEIVE_BUFFER_SIZE;
    options.client_id = std::string(MAX_FIELD_SIZE + 1, 'c');
    refused = Client::create(options, REQUEST_QUEUE_CAPACITY);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Error{ConnectOversize{65564, 65536}}));
}

TEST(MqttPacket, FiltersFollowTheWildcardRules) {
    // Empty levels are allowed, so "/" and "a//b" are valid. Both wildcards must fill a whole
    // level, and "#" must also be the last one, which is why even "a/#/" is refused below.
    for (const char* valid : {"a", "#", "+", "a/#", "a/+/b", "+/+", "/", "a//b", "sandbox/alice/#"}) {
        EXPECT_TRUE(is_valid_filter(valid)) << valid;
    }
    for (const char* invalid : {"", "a#", "a/#/b", "a/b+", "+a", "##", "a/#/"}) {
        EXPECT_FALSE(is_valid_filter(invalid)) << invalid;
    }
}

}  // namespace
