// The words for the MQTT library's errors: the library hands over data only, and every text a user reads
// of them is written here, in the application. One row per text the library's own tests meet as a value.
#include <gtest/gtest.h>

#include <string>

#include "mqtt/error.h"
#include "sandbox/exchange_error.h"
#include "sandbox/mqtt_text.h"

using namespace zarvo;

namespace {

namespace mqtt = zarvo::mqtt;
namespace tls = zarvo::mqtt::tls;
namespace ws = zarvo::mqtt::ws;
using namespace std::string_literals;

// Builds error values by hand and checks the exact text the application gives each of them, with
// no broker, socket or file involved. Each test holds a table of values and expected strings, runs
// the rows through a text function such as mqtt_error_text or packet_fault_text, and compares the
// results byte for byte. TLS and WebSocket faults first pass through small helpers that wrap them
// in the outer error type, so the layer prefix is checked along with the fault's own words. The
// tests share no state and can run in any order.
struct Worded {
    // Rows in the first table give a bare case such as ConnectTimedOut{}, so mqtt::Error has to
    // stay implicitly constructible from its cases for the tables to compile.
    mqtt::Error error;
    // The complete text, prefix included. It is an owning string because some rows join it at run
    // time from a shared ending.
    std::string text;
};

// Lets a row name just the innermost fault. Going from tls::HostMismatch to mqtt::Error passes
// through tls::Fault and TlsFailed, and C++ applies at most one user-defined conversion
// implicitly, so the argument takes the first step and this body spells out the rest.
mqtt::Error tls_error(const tls::Fault& fault) { return mqtt::Error{mqtt::TlsFailed{fault}}; }
// The same wrapping for WebSocket faults. The wrapper type is what tells mqtt_error_text to begin
// with "WebSocket: " instead of "TLS: ", as the faults themselves carry no prefix.
mqtt::Error ws_error(const ws::Fault& fault) { return mqtt::Error{mqtt::WebSocketFailed{fault}}; }

// The same event reads differently by phase: a peer that closes before the CONNACK gives "I/O:
// ...", one that closes after it gives "Mqtt state: Io error: ...". Both rows are needed to keep
// the two prefixes apart.
TEST(MqttText, EveryLinkAndSessionErrorHasItsWords) {
    using mqtt::LinkPhase;
    // In the oversize rows the packet's size comes first and the limit second: {10245, 10240} must
    // print 10245 as the size. The direction decides whose limit is named, the client's for a
    // received packet and the broker's for a sent one.
    const Worded cases[] = {
        {mqtt::ConnectTimedOut{}, "Network timeout"},
        {mqtt::PeerClosed{LinkPhase::BeforeConnAck}, "I/O: connection closed by peer"},
        {mqtt::PeerClosed{LinkPhase::AfterConnAck}, "Mqtt state: Io error: connection closed by peer"},
        {mqtt::ReceiveOversize{10245, 10240},
         "Mqtt state: Cannot receive packet of size '10245'. It's greater than the client's maximum packet size of: "
         "'10240'"},
        {mqtt::SendOversize{65545, 10240},
         "Mqtt state: Cannot send packet of size '65545'. It's greater than the broker's maximum packet size of: "
         "'10240'"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every row whose words
    // changed. The texts here lack "MQTT connection error: ", which mqtt_error_text does not add.
    for (const auto& [error, text] : cases) EXPECT_EQ(mqtt_error_text(error), text);
}

// These errors go through ExchangeError::from, the step that puts "MQTT connection error: " in
// front of the text.
TEST(MqttText, ARefusedClientReadsAsAConnectionError) {
    // Two ConnectOversize rows with different limits prove that the limit is printed from the
    // value and not fixed in the text: 10241 is one byte over 10240, and 65564 is 28 over 65536.
    // In PacketLimitTooLarge only the first number, 1048576, reaches the text; the buffer size of
    // 65536 is left out.
    const std::pair<mqtt::Error, std::string> cases[] = {
        {mqtt::PacketLimitTooLarge{1048576, 65536},
         "MQTT connection error: Mqtt state: Mqtt serialization/deserialization error: maximum packet size 1048576 "
         "is larger than the receive buffer"},
        {mqtt::ConnectOversize{10241, 10240},
         "MQTT connection error: the CONNECT would be 10241 bytes, over the broker's maximum packet size of 10240 "
         "(its client id, will, user name and token together)"},
        {mqtt::ConnectOversize{65564, 65536},
         "MQTT connection error: the CONNECT would be 65564 bytes, over the broker's maximum packet size of 65536 "
         "(its client id, will, user name and token together)"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(ExchangeError::from(error).message(), text);
}

// Covers the fault's own words without the "Mqtt state: ..." prefix, which mqtt_error_text adds
// when the fault arrives inside a MalformedPacket.
TEST(MqttText, PacketFaultsAndPacketsHaveTheirWords) {
    using Kind = mqtt::PacketFault::Kind;
    using mqtt::PacketType;
    // What the third member means depends on the kind: for ReservedType it is the type number
    // itself, so 15 gives "reserved packet type 15", and for BadReturnCode it is the code, so 3
    // gives "SUBACK with return code 3". Kinds that print no number leave it out of the row.
    // LengthTooLong and ReservedType name no packet.
    const std::pair<mqtt::PacketFault, std::string> cases[] = {
        {{Kind::LengthTooLong}, "remaining length longer than four bytes"},
        {{Kind::ReservedType, {}, 0}, "reserved packet type 0"},
        {{Kind::ReservedType, {}, 15}, "reserved packet type 15"},
        {{Kind::ReservedFlags, PacketType::ConnAck}, "CONNACK with reserved flags set"},
        {{Kind::WrongForm, PacketType::ConnAck}, "CONNACK of the wrong form"},
        {{Kind::Qos3, PacketType::Publish}, "PUBLISH with QoS 3"},
        {{Kind::CutTopic, PacketType::Publish}, "PUBLISH with a cut topic"},
        {{Kind::NoPacketId, PacketType::Publish}, "PUBLISH without a packet id"},
        {{Kind::EmptyTopic, PacketType::Publish}, "PUBLISH with an empty topic"},
        {{Kind::WrongLength, PacketType::PubAck}, "PUBACK of the wrong length"},
        {{Kind::WrongLength, PacketType::PubRel}, "PUBREL of the wrong length"},
        {{Kind::ReservedFlags, PacketType::PubRel}, "PUBREL with reserved flags set"},
        {{Kind::WrongLength, PacketType::SubAck}, "SUBACK of the wrong length"},
        {{Kind::BadReturnCode, PacketType::SubAck, 3}, "SUBACK with return code 3"},
        {{Kind::WrongLength, PacketType::PingResp}, "PINGRESP of the wrong length"},
    };
    for (const auto& [fault, text] : cases) EXPECT_EQ(packet_fault_text(fault), text);
    // The arguments are type, packet id and size. Five bytes is a SUBACK for one filter: two of
    // fixed header, two of packet id and one return code.
    EXPECT_EQ(describe_packet(PacketType::SubAck, 9, 5), "SUBACK, packet id 9, 5 bytes");
    // An id of 0 means the packet has none, since MQTT does not allow 0 as a packet id, so that
    // part is dropped instead of printing "packet id 0".
    EXPECT_EQ(describe_packet(PacketType::PingResp, 0, 2), "PINGRESP, 2 bytes");
}

// A fault's detail comes in three forms: library text with code 0, which is shown as it is; an OS
// error number with no text, which is turned into the system's words plus the number; or nothing
// at all. The empty form depends on the fault: HandshakeFailed then reads "connection closed by
// peer", while SetupFailed and StreamFailed end without a colon.
TEST(MqttText, TlsFailuresHaveTheirWords) {
    // The words for OS error 2, shared by the CA file rows and the system trust store row, so both
    // have to format an error number alike.
    const std::string missing = "No such file or directory (os error 2)";
    // The second member of CaFileUnusable tells whether the path came from SSL_CERT_FILE, and true
    // adds " from SSL_CERT_FILE" after the name. The size limit is given in bytes and printed in
    // MiB: 16 * 1024 * 1024 becomes 16. The number in CertificateRejected does not appear in the
    // text. The invalid byte \xff in a host name becomes the three bytes \xef\xbf\xbd, the UTF-8
    // form of U+FFFD.
    const Worded cases[] = {
        {tls_error(tls::CertificateRejected{20, "unable to get local issuer certificate"}),
         "TLS: certificate verify failed: unable to get local issuer certificate"},
        {tls_error(tls::CertificateRejected{19, "self-signed certificate in certificate chain"}),
         "TLS: certificate verify failed: self-signed certificate in certificate chain"},
        {tls_error(tls::HostMismatch{"broker.test"}), "TLS: certificate does not match host 'broker.test'"},
        {tls_error(tls::HostMismatch{"0127.0.0.1"}), "TLS: certificate does not match host '0127.0.0.1'"},
        {tls_error(tls::HostMismatch{"::1"}), "TLS: certificate does not match host '::1'"},
        // A host name is shown as UTF-8, invalid bytes replaced.
        {tls_error(tls::HostMismatch{"b\xffr"}), "TLS: certificate does not match host 'b\xef\xbf\xbdr'"},
        {tls_error(tls::NoHostName{}), "TLS: no host name to check the certificate against"},
        {tls_error(tls::CaFileUnusable{"/t/missing.pem", false, tls::FileOsError{2}}),
         "TLS: cannot load CA file '/t/missing.pem': " + missing},
        {tls_error(tls::CaFileUnusable{"/t/empty.pem", false, tls::FileHasNoAuthority{}}),
         "TLS: cannot load CA file '/t/empty.pem': no certificate or crl found"},
        {tls_error(tls::CaFileUnusable{"/dev/null", false, tls::FileNotRegular{}}),
         "TLS: cannot load CA file '/dev/null': not a regular file"},
        // Shown printable: no byte of the name reaches the terminal as a control character.
        {tls_error(tls::CaFileUnusable{"/t/ca\x1b[2J.pem", false, tls::FileOsError{2}}),
         "TLS: cannot load CA file '/t/ca\\x1b[2J.pem': " + missing},
        {tls_error(tls::CaFileUnusable{"/t/huge.pem", false, tls::FileTooLarge{16 * 1024 * 1024}}),
         "TLS: cannot load CA file '/t/huge.pem': file is larger than the 16 MiB limit"},
        {tls_error(tls::CaFileUnusable{"/t/bad.pem", false, tls::FileRefused{{0, "bad base64 decode"}}}),
         "TLS: cannot load CA file '/t/bad.pem': bad base64 decode"},
        {tls_error(tls::CaFileUnusable{"/t/fifo", true, tls::FileNotRegular{}}),
         "TLS: cannot load CA file '/t/fifo' from SSL_CERT_FILE: not a regular file"},
        {tls_error(tls::CaFileUnusable{"/t/missing.pem", true, tls::FileOsError{2}}),
         "TLS: cannot load CA file '/t/missing.pem' from SSL_CERT_FILE: " + missing},
        {tls_error(tls::HandshakeFailed{{0, "wrong version number"}}), "TLS: handshake failed: wrong version number"},
        {tls_error(tls::HandshakeFailed{}), "TLS: handshake failed: connection closed by peer"},
        {tls_error(tls::HandshakeFailed{{104, {}}}), "TLS: handshake failed: Connection reset by peer (os error 104)"},
        {tls_error(tls::LibraryUnavailable{"libssl.so.3: cannot open shared object file"}),
         "TLS: cannot load the TLS library: libssl.so.3: cannot open shared object file"},
        {tls_error(tls::SetupFailed{}), "TLS: cannot set up a connection"},
        {tls_error(tls::SetupFailed{{0, "malloc failure"}}), "TLS: cannot set up a connection: malloc failure"},
        {tls_error(tls::SystemTrustFailed{{2, {}}}), "TLS: cannot load the system trust store: " + missing},
        {tls_error(tls::StreamFailed{}), "TLS: connection failed"},
        {tls_error(tls::StreamFailed{{0, "decryption failed or bad record mac"}}),
         "TLS: connection failed: decryption failed or bad record mac"},
        {tls_error(tls::AlreadyFailed{}), "TLS: connection already failed"},
    };
    // The comparison is on bytes, so an escaped control character counts as four: the single byte
    // \x1b in a path must come out as a backslash, an x, a 1 and a b.
    for (const auto& [error, text] : cases) EXPECT_EQ(mqtt_error_text(error), text);
}

// Much of what these faults carry comes from the server, such as the HTTP reason, the subprotocol
// and the close reason, so several rows feed in control bytes. When adding one, remember that a
// C++ hex escape swallows every hex digit after it: "\x1b[2J" ends at the bracket, but a following
// letter from a to f would join the escape.
TEST(MqttText, WebSocketFailuresHaveTheirWords) {
    // The limit is 2^63 - 1. The two length rows sit at the ends of the refused range, 2^63 as the
    // first value over it and 2^64 - 1 as the largest a 64-bit field holds, so printing either as
    // a signed number would fail.
    const std::string limit = "; the limit is 9223372036854775807";
    // ServerClosed builds its parentheses from what is present: no code gives none, 1001 gives the
    // code and its name, 1000 with a reason gives "1000 normal closure: ...", 3000 with a reason
    // gives "3000: ...", and 1014 or 4999 gives the number alone. An empty HTTP reason likewise
    // leaves no trailing space after 500.
    const Worded cases[] = {
        {ws_error(ws::UpgradeRefused{404, "Not Found"}), "WebSocket: the server answered HTTP 404 Not Found"},
        {ws_error(ws::UpgradeRefused{200, "OK"}), "WebSocket: the server answered HTTP 200 OK"},
        {ws_error(ws::UpgradeRefused{500, ""}), "WebSocket: the server answered HTTP 500"},
        {ws_error(ws::UpgradeRefused{403, "No\x1b[2J"}), "WebSocket: the server answered HTTP 403 No\\x1b[2J"},
        {ws_error(ws::AcceptMissing{}), "WebSocket: the server's answer has no Sec-WebSocket-Accept"},
        {ws_error(ws::AcceptWrong{}), "WebSocket: the server's Sec-WebSocket-Accept does not match the key sent"},
        {ws_error(ws::SubprotocolMissing{}), "WebSocket: the server did not agree to the subprotocol mqtt"},
        {ws_error(ws::SubprotocolWrong{"mqttv5"}),
         "WebSocket: the server chose the subprotocol 'mqttv5' instead of mqtt"},
        {ws_error(ws::AnswerNotHttp{}), "WebSocket: the server's answer is not HTTP"},
        {ws_error(ws::NotUpgraded{}), "WebSocket: the server's answer does not upgrade the connection to WebSocket"},
        {ws_error(ws::AnswerTooLong{8192}), "WebSocket: the server's answer is longer than 8192 bytes"},
        {ws_error(ws::HeaderRepeated{"Sec-WebSocket-Accept"}),
         "WebSocket: the server's answer holds Sec-WebSocket-Accept more than once"},
        {ws_error(ws::HeaderRepeated{"Sec-WebSocket-Protocol"}),
         "WebSocket: the server's answer holds Sec-WebSocket-Protocol more than once"},
        {ws_error(ws::ExtensionUnasked{}), "WebSocket: the server chose an extension that was not offered"},
        {ws_error(ws::NoRandom{38}), "WebSocket: no random bytes: Function not implemented (os error 38)"},
        {ws_error(ws::BadPath{"/a b\x1b"}), "WebSocket: the path '/a b\\x1b' is not a valid HTTP path"},
        {ws_error(ws::TextFrame{}), "WebSocket: the server sent a text frame; MQTT travels in binary frames"},
        {ws_error(ws::UnknownOpcode{3}), "WebSocket: the server sent a frame with the unknown opcode 3"},
        {ws_error(ws::UnknownOpcode{11}), "WebSocket: the server sent a frame with the unknown opcode 11"},
        {ws_error(ws::MaskedFrame{}), "WebSocket: the server sent a masked frame"},
        {ws_error(ws::ReservedBits{}), "WebSocket: the server sent a frame with reserved bits set"},
        {ws_error(ws::ControlTooLong{126}),
         "WebSocket: the server sent a control frame of 126 bytes; the limit is 125"},
        {ws_error(ws::ControlFragmented{}), "WebSocket: the server sent a fragmented control frame"},
        {ws_error(ws::UnexpectedContinuation{}),
         "WebSocket: the server sent a continuation frame with no message to continue"},
        {ws_error(ws::MessageUnfinished{}), "WebSocket: the server began a new message before the last one ended"},
        {ws_error(ws::LengthOutOfRange{18446744073709551615u, 9223372036854775807u}),
         "WebSocket: the server sent a frame length of 18446744073709551615 bytes" + limit},
        {ws_error(ws::LengthOutOfRange{9223372036854775808u, 9223372036854775807u}),
         "WebSocket: the server sent a frame length of 9223372036854775808 bytes" + limit},
        {ws_error(ws::ServerClosed{}), "WebSocket: the server closed the connection"},
        {ws_error(ws::ServerClosed{1001, ""}), "WebSocket: the server closed the connection (1001 going away)"},
        // The server's reason is shown, never as control sequences.
        {ws_error(ws::ServerClosed{1000, "bye\x1b[2J"}),
         "WebSocket: the server closed the connection (1000 normal closure: bye\\x1b[2J)"},
        {ws_error(ws::ServerClosed{1014, ""}), "WebSocket: the server closed the connection (1014)"},
        {ws_error(ws::ServerClosed{3000, "\xc3\xa9t\xc3\xa9"}),
         "WebSocket: the server closed the connection (3000: \xc3\xa9t\xc3\xa9)"},
        {ws_error(ws::ServerClosed{4999, ""}), "WebSocket: the server closed the connection (4999)"},
        {ws_error(ws::CloseTooShort{}), "WebSocket: the server sent a close frame of 1 byte; a close code takes 2"},
        {ws_error(ws::CloseReasonNotUtf8{1000}),
         "WebSocket: the server closed the connection (1000) with a reason that is not UTF-8"},
        {ws_error(ws::CloseCodeInvalid{1005}),
         "WebSocket: the server closed the connection with the invalid code 1005"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(mqtt_error_text(error), text);
}

}  // namespace

namespace {

// MQTT 5's refusals name the reason code, its name from the standard and the broker's reason string, which
// is shown escaped as every broker text is.
TEST(MqttText, Mqtt5RefusalsNameTheirReasonCode) {
    using Feature = mqtt::FeatureUnavailable::Feature;
    using Kind = mqtt::PacketFault::Kind;
    // ConnectRefused holds the code, the broker's reason and a server to use instead; an empty one
    // adds nothing. Code 1 takes the return code wording while 0x84 takes the reason code wording,
    // and 0xB0, which has no name here, is printed bare. In BrokerDisconnected the last member is
    // the client id, used just for the takeover hint: the 0x98 row sets "c" and it does not show.
    // Property ids and reason codes print as two hex digits, 0x03 for 3, unlike the decimal return
    // code of a 3.1.1 SUBACK.
    const Worded cases[] = {
        {mqtt::ConnectRefused{0x86, "bad\ntoken"},
         "Connection refused, reason code 0x86 (Bad User Name or Password): bad\\x0atoken"},
        {mqtt::ConnectRefused{0x84},
         "Connection refused, reason code 0x84 (Unsupported Protocol Version); the broker does not speak MQTT 5: "
         "connect without --mqtt-version 5"},
        {mqtt::ConnectRefused{0xB0}, "Connection refused, reason code 0xB0"},
        {mqtt::ConnectRefused{0x9C, "", "b\n:1883"},
         "Connection refused, reason code 0x9C (Use another server); the broker points to the server 'b\\x0a:1883'"},
        // 3.1.1's return codes read as they always did.
        {mqtt::ConnectRefused{1}, "Connection refused, return code: `RefusedProtocolVersion`"},
        {mqtt::BrokerDisconnected{0x8E, "", "", "dev\x1b"},
         "the broker ended the connection: reason code 0x8E (Session taken over); another client connected with "
         "the client id 'dev\\x1b': give each client its own with --client-id"},
        {mqtt::BrokerDisconnected{0x98, "admin", "", "c"},
         "the broker ended the connection: reason code 0x98 (Administrative action): admin"},
        {mqtt::AuthUnsupported{},
         "the broker asked for enhanced authentication (AUTH), which this client does not do"},
        {mqtt::FeatureUnavailable{Feature::Retain}, "the broker does not take retained messages"},
        {mqtt::FeatureUnavailable{Feature::Qos, 1}, "the broker takes QoS 1 at most"},
        {mqtt::MalformedPacket{{Kind::PropertyRepeated, mqtt::PacketType::ConnAck, 0x21}},
         "Mqtt state: Mqtt serialization/deserialization error: CONNACK with property 0x21 repeated"},
        {mqtt::MalformedPacket{{Kind::PropertyNotUtf8, mqtt::PacketType::PubAck, 0x1F}},
         "Mqtt state: Mqtt serialization/deserialization error: PUBACK with property 0x1F not UTF-8 or holding U+0000"},
        {mqtt::MalformedPacket{{Kind::BadReasonCode, mqtt::PacketType::SubAck, 0x03}},
         "Mqtt state: Mqtt serialization/deserialization error: SUBACK with reason code 0x03"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(mqtt_error_text(error), text);
    // A refused message is worded straight from its code and reason, without an mqtt::Error, so it
    // needs its own check outside the table. The empty reason must leave no colon after the
    // closing parenthesis.
    EXPECT_EQ(publish_refused_text(0x97, ""), "the broker refused the message: reason code 0x97 (Quota exceeded)");
}

}  // namespace
