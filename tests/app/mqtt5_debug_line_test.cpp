// The --debug lines of MQTT 5 packets: reason codes with their names, the properties, the broker's
// reason string escaped, the password still only "[redacted]"; under 3.1.1 the lines stay as they were.
#include <gtest/gtest.h>

#include "app/packet_debug.h"
#include "mqtt/properties.h"

using namespace zarvo;

namespace {

namespace mqtt = zarvo::mqtt;
using mqtt::PacketTrace;
using mqtt::PacketType;
// The second argument of packet_debug_line. Calls that leave it out get the 3.1.1 wording, so the
// tests also pin that default.
constexpr auto V5 = mqtt::ProtocolVersion::V5;

// Every incoming trace starts with length 3 and packet id 7, so expected lines differ only in what
// a test sets. CONNACK and DISCONNECT lines show no id although the 7 is set here.
PacketTrace received(PacketType type) {
    PacketTrace trace;
    trace.direction = PacketTrace::Direction::Received;
    trace.type = type;
    trace.remaining_length = 3;
    trace.packet_id = 7;
    return trace;
}

TEST(Mqtt5DebugLine, ReasonCodesWithTheirNamesAndTheBrokersReasonStringEscaped) {
    PacketTrace puback = received(PacketType::PubAck);
    puback.reason_code = 0x87;
    // The newline and the escape byte must come out as \x0a and \x1b, and the single backslash
    // doubled, so that text which merely looks like an escape can't be taken for one.
    puback.reason_string = "no\n\x1b[2J\\";
    EXPECT_EQ(packet_debug_line(puback, V5),
              "debug: received PUBACK len=3 id=7 rc=0x87 (Not authorized) reason_string=no\\x0a\\x1b[2J\\\\\n");
    // Under 3.1.1 the same trace reads as it always did.
    EXPECT_EQ(packet_debug_line(puback), "debug: received PUBACK len=3 id=7\n");

    // The two levels read different fields: MQTT 5 prints reason_code in hex with its name, 3.1.1
    // prints return_code in decimal, so 0x80 reads as 128.
    PacketTrace suback = received(PacketType::SubAck);
    suback.return_code = 0x80;
    suback.reason_code = 0x80;
    EXPECT_EQ(packet_debug_line(suback, V5), "debug: received SUBACK len=3 id=7 rc=0x80 (Unspecified error)\n");
    EXPECT_EQ(packet_debug_line(suback), "debug: received SUBACK len=3 id=7 rc=128\n");

    PacketTrace disconnect = received(PacketType::Disconnect);
    disconnect.reason_code = 0x8E;
    EXPECT_EQ(packet_debug_line(disconnect, V5), "debug: received DISCONNECT len=3 rc=0x8e (Session taken over)\n");
    // A code without a known name is printed as bare hex, with no empty parentheses after it.
    PacketTrace unnamed = received(PacketType::PubRec);
    unnamed.reason_code = 0xFE;
    EXPECT_EQ(packet_debug_line(unnamed, V5), "debug: received PUBREC len=3 id=7 rc=0xfe\n");
}

TEST(Mqtt5DebugLine, ConnectAndConnackSayWhatTheyCarry) {
    // The direction is left at its default, which the expected line shows as "sent". The trace
    // holds only a flag that a password exists, not its text.
    PacketTrace connect;
    connect.type = PacketType::Connect;
    connect.remaining_length = 40;
    connect.client_id = "dev-pub";
    connect.username = "alice";
    connect.has_password = true;
    connect.keep_alive_s = 30;
    connect.clean_session = true;
    EXPECT_EQ(packet_debug_line(connect, V5),
              "debug: sent CONNECT len=40 client_id=dev-pub user=alice password=[redacted] keepalive=30 clean=1 "
              "version=5\n");

    mqtt::BrokerProperties broker;
    broker.receive_maximum = 2;
    broker.maximum_packet_size = 1000;
    broker.topic_alias_maximum = 10;
    broker.maximum_qos = 1;
    broker.retain_available = false;
    broker.server_keep_alive_s = 5;
    broker.assigned_client_id = "auto-\x1b";
    broker.user_properties = {{"k", "v"}};
    PacketTrace connack = received(PacketType::ConnAck);
    // The trace keeps a pointer, so the properties must outlive the call that formats them. No
    // reason code is set, and the line still reads 0x00 (Success).
    connack.broker = &broker;
    EXPECT_EQ(packet_debug_line(connack, V5),
              "debug: received CONNACK len=3 rc=0x00 (Success) receive_maximum=2 maximum_packet_size=1000 "
              "topic_alias_maximum=10 maximum_qos=1 retain_available=0 server_keep_alive=5 "
              "assigned_client_id=auto-\\x1b user_property=k=v\n");
    // Properties left at their defaults add nothing to the line.
    const mqtt::BrokerProperties defaults;
    connack.broker = &defaults;
    connack.reason_code = 0x86;
    connack.return_code = 0x86;
    connack.reason_string = "bad token";
    EXPECT_EQ(packet_debug_line(connack, V5),
              "debug: received CONNACK len=3 rc=0x86 (Bad User Name or Password) reason_string=bad token\n");
}

TEST(Mqtt5DebugLine, PublishPropertiesCorrelationDataByItsLength) {
    mqtt::MessageProperties properties;
    properties.payload_format = 1;
    properties.message_expiry_s = 60;
    properties.content_type = "text/plain";
    properties.response_topic = "sandbox/alice/re\nply";
    // The explicit length keeps the leading NUL; from the literal alone the string would be empty.
    // Only the size, 7 B, may show.
    properties.correlation_data = std::string("\0secret", 7);
    // The bytes C2 9B are one character, U+009B, so the line shows \x9b and not two escapes. The
    // repeated key is printed twice, in order.
    properties.user_properties = {{"k", "v"}, {"k", "\xC2\x9B"}};
    PacketTrace publish;
    publish.type = PacketType::Publish;
    publish.remaining_length = 50;
    publish.topic = "sandbox/alice/t";
    publish.payload_size = 2;
    publish.properties = &properties;
    EXPECT_EQ(packet_debug_line(publish, V5),
              "debug: sent PUBLISH len=50 qos=0 dup=0 retain=0 topic=sandbox/alice/t (15 B) payload 2 B "
              "payload_format=1 message_expiry=60 content_type=text/plain response_topic=sandbox/alice/re\\x0aply "
              "correlation_data 7 B user_property=k=v user_property=k=\\x9b\n");
    publish.properties = nullptr;
    EXPECT_EQ(packet_debug_line(publish, V5),
              "debug: sent PUBLISH len=50 qos=0 dup=0 retain=0 topic=sandbox/alice/t (15 B) payload 2 B\n");
}

}  // namespace
