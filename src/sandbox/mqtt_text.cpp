/*
 * Turns the MQTT client's structured errors into the sentences a user reads. mqtt_error_text()
 * visits the error with Render, which passes nested faults on: TLS faults to TlsWords, WebSocket
 * faults to websocket_text() and malformed packets to packet_fault_text(). The visitors have no
 * catch-all overload, so a new alternative does not compile until it has been worded. Strings from
 * the other side, such as a close reason or a broker's reason string, go through printable_text()
 * before they are joined in. The reason code helpers are shared with the errors built elsewhere.
 */
#include "sandbox/mqtt_text.h"

#include <array>
#include <chrono>

#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "mqtt/properties.h"

namespace zarvo {

namespace {

namespace mqtt = zarvo::mqtt;
using mqtt::LinkPhase;
using mqtt::PacketType;

// Position carries the meaning: return code n is found at index n - 1, as code 0 means an accepted
// connection. Code 5 thus reads index 4, "NotAuthorized"; reordering the names would mislabel
// refusals.
constexpr std::array<std::string_view, 5> REFUSAL_NAMES = {
    "RefusedProtocolVersion", "BadClientId", "ServiceUnavailable", "BadUserNamePassword", "NotAuthorized"};

std::string_view type_name(PacketType type) { return mqtt::packet_type_name(type); }

// Two upper-case hex digits.
std::string hex_byte(std::uint8_t value) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    // The high four bits come first: 0x87 splits into 8 and 7 and gives "87". The braces build a
    // string of these two characters; the "0x" is left to the callers.
    return {digits[value >> 4], digits[value & 0xF]};
}

// Input/output failures read "I/O: ..." until the broker accepted the connection, and
// "Mqtt state: Io error: ..." after.
std::string io_text(std::string_view detail, LinkPhase phase) {
    // The phase must be the one in which the failure happened, since the prefix is the only sign
    // of it in the text.
    const std::string_view prefix = phase == LinkPhase::BeforeConnAck ? "I/O: " : "Mqtt state: Io error: ";
    return std::string(prefix) + std::string(detail);
}

// codec_text() and oversize_text() build on this prefix, while io_text() spells it out for itself;
// a change of wording has to be made in both places.
std::string state_text(std::string_view what) { return "Mqtt state: " + std::string(what); }

std::string codec_text(std::string_view what) {
    // The prefixes nest, giving "Mqtt state: Mqtt serialization/deserialization error: ...".
    return state_text("Mqtt serialization/deserialization error: " + std::string(what));
}

// Whole seconds as seconds, anything else in milliseconds.
std::string duration_text(std::chrono::milliseconds duration) {
    // 30000 ms gives "30 s", 1500 ms gives "1500 ms" and 0 gives "0 s". The division loses
    // nothing, as the remainder was just found to be zero.
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

// Names the acknowledgement in the AckOverdue text. A type outside these four gets the general
// word, so the sentence still reads properly.
std::string_view ack_name(PacketType type) {
    switch (type) {
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubComp:
        case PacketType::SubAck: return type_name(type);
        default: return "acknowledgement";
    }
}

// `direction` is the verb and `whose` a possessive, both set into the sentence as given: "send"
// with "broker's", size 300 and limit 256 reads "Cannot send packet of size '300'. It's greater
// than the broker's maximum packet size of: '256'".
std::string oversize_text(std::string_view direction, std::uint64_t size, std::size_t limit, std::string_view whose) {
    return state_text("Cannot " + std::string(direction) + " packet of size '" + std::to_string(size) +
                      "'. It's greater than the " + std::string(whose) + " maximum packet size of: '" +
                      std::to_string(limit) + "'");
}

std::string close_text(const mqtt::ws::ServerClosed& e) {
    static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 9> NAMES{{
        {1000, "normal closure"},
        {1001, "going away"},
        {1002, "protocol error"},
        {1003, "unsupported data"},
        {1007, "invalid payload data"},
        {1008, "policy violation"},
        {1009, "message too big"},
        {1010, "mandatory extension"},
        {1011, "internal error"},
    }};
    std::string text = "WebSocket: the server closed the connection";
    // With code 0 the whole parenthesis is left out, and any reason with it.
    if (e.code == 0) return text;
    text.append(" (").append(std::to_string(e.code));
    // A code missing from the table shows as its number alone. Code 1001 with the reason "bye"
    // ends as "(1001 going away: bye)", code 4000 without a reason as "(4000)".
    for (const auto& [code, name] : NAMES) {
        if (code == e.code) text.append(" ").append(name);
    }
    // The reason is the server's text: shown, but never as control sequences.
    if (!e.reason.empty()) text.append(": ").append(printable_text(e.reason));
    return text.append(")");
}

// What the WebSocket's server did wrong, after "WebSocket: ".
struct WebSocketWords {
    std::string operator()(const mqtt::ws::NoRandom& e) const {
        return "no random bytes: " + os_error_text(e.os_error);
    }
    std::string operator()(const mqtt::ws::BadPath& e) const {
        // The path is escaped before it is quoted, since a path rejected as invalid may hold
        // characters that would disturb a terminal.
        return "the path '" + printable_text(e.path) + "' is not a valid HTTP path";
    }
    std::string operator()(const mqtt::ws::AnswerNotHttp&) const { return "the server's answer is not HTTP"; }
    std::string operator()(const mqtt::ws::AnswerTooLong& e) const {
        return "the server's answer is longer than " + std::to_string(e.limit) + " bytes";
    }
    std::string operator()(const mqtt::ws::UpgradeRefused& e) const {
        std::string text = "the server answered HTTP " + std::to_string(e.status);
        // An answer may lack a reason phrase; the status then stands without a trailing space.
        // Status 403 with "Forbidden" gives "the server answered HTTP 403 Forbidden".
        return e.reason.empty() ? text : text + " " + printable_text(e.reason);
    }
    std::string operator()(const mqtt::ws::NotUpgraded&) const {
        return "the server's answer does not upgrade the connection to WebSocket";
    }
    std::string operator()(const mqtt::ws::AcceptMissing&) const {
        return "the server's answer has no Sec-WebSocket-Accept";
    }
    // The accept value is computed from the random key in the client's request, so a mismatch
    // shows that the answer does not belong to this handshake.
    std::string operator()(const mqtt::ws::AcceptWrong&) const {
        return "the server's Sec-WebSocket-Accept does not match the key sent";
    }
    std::string operator()(const mqtt::ws::SubprotocolMissing&) const {
        return "the server did not agree to the subprotocol mqtt";
    }
    // Kept apart from SubprotocolMissing, as here the server did name a subprotocol, and showing
    // it helps to find a wrong endpoint.
    std::string operator()(const mqtt::ws::SubprotocolWrong& e) const {
        return "the server chose the subprotocol '" + printable_text(e.chosen) + "' instead of mqtt";
    }
    // A server may only pick from the extensions the client offered; one picked unasked could
    // change how frames are to be read.
    std::string operator()(const mqtt::ws::ExtensionUnasked&) const {
        return "the server chose an extension that was not offered";
    }
    std::string operator()(const mqtt::ws::HeaderRepeated& e) const {
        return "the server's answer holds " + e.name + " more than once";
    }
    std::string operator()(const mqtt::ws::TextFrame&) const {
        return "the server sent a text frame; MQTT travels in binary frames";
    }
    std::string operator()(const mqtt::ws::UnknownOpcode& e) const {
        return "the server sent a frame with the unknown opcode " + std::to_string(e.opcode);
    }
    // Masking is for frames from client to server; WebSocket forbids it in the other direction.
    std::string operator()(const mqtt::ws::MaskedFrame&) const { return "the server sent a masked frame"; }
    std::string operator()(const mqtt::ws::ReservedBits&) const {
        return "the server sent a frame with reserved bits set";
    }
    // 125 is the largest length the basic seven-bit length field can state, and control frames may
    // not use the extended forms.
    std::string operator()(const mqtt::ws::ControlTooLong& e) const {
        return "the server sent a control frame of " + std::to_string(e.length) + " bytes; the limit is 125";
    }
    // Control frames may come between the fragments of a message but may not be split themselves.
    std::string operator()(const mqtt::ws::ControlFragmented&) const {
        return "the server sent a fragmented control frame";
    }
    // This fault and MessageUnfinished are the two ways to break the order of fragments: a
    // continuation while no message is open, and a new message while one still is.
    std::string operator()(const mqtt::ws::UnexpectedContinuation&) const {
        return "the server sent a continuation frame with no message to continue";
    }
    std::string operator()(const mqtt::ws::MessageUnfinished&) const {
        return "the server began a new message before the last one ended";
    }
    std::string operator()(const mqtt::ws::LengthOutOfRange& e) const {
        return "the server sent a frame length of " + std::to_string(e.length) + " bytes; the limit is " +
               std::to_string(e.limit);
    }
    // A close payload is either empty or starts with a two-byte code, so a single byte can be
    // neither.
    std::string operator()(const mqtt::ws::CloseTooShort&) const {
        return "the server sent a close frame of 1 byte; a close code takes 2";
    }
    std::string operator()(const mqtt::ws::CloseCodeInvalid& e) const {
        return "the server closed the connection with the invalid code " + std::to_string(e.code);
    }
    // The reason itself is not shown, as it cannot be read as text; the code is still usable and
    // is given.
    std::string operator()(const mqtt::ws::CloseReasonNotUtf8& e) const {
        return "the server closed the connection (" + std::to_string(e.code) + ") with a reason that is not UTF-8";
    }
    // std::visit needs an overload for each alternative, so this one has to exist although
    // websocket_text() deals with the case first.
    std::string operator()(const mqtt::ws::ServerClosed&) const { return {}; }  // worded whole by close_text
};

std::string websocket_text(const mqtt::WebSocketFailed& e) {
    // Has to come before the visit: WebSocketWords answers this alternative with an empty string,
    // which would leave a bare "WebSocket: ".
    if (const auto* closed = std::get_if<mqtt::ws::ServerClosed>(&e.fault)) return close_text(*closed);
    return "WebSocket: " + std::visit(WebSocketWords{}, e.fault);
}

// The TLS library's reason as it queued it: an errno's text, or its own words.
std::string reason_text(const mqtt::TlsReason& reason) {
    // A nonzero os_error takes precedence over the text. The result can be empty, which
    // with_reason() and the handshake text take to mean that no reason was given.
    return reason.os_error != 0 ? os_error_text(reason.os_error) : reason.text;
}

// "TLS: <what>", then ": <reason>" when the library gave one.
std::string with_reason(std::string_view what, const mqtt::TlsReason& reason) {
    std::string text = "TLS: " + std::string(what);
    const std::string because = reason_text(reason);
    return because.empty() ? text : text + ": " + because;
}

// Gives the cause alone, without prefix or path: TlsWords sets it after the file's name.
struct CaFileWords {
    std::string operator()(const mqtt::tls::FileOsError& e) const { return os_error_text(e.os_error); }
    std::string operator()(const mqtt::tls::FileNotRegular&) const { return "not a regular file"; }
    std::string operator()(const mqtt::tls::FileTooLarge& e) const {
        return "file is larger than the " + limit_text(e.limit) + " limit";
    }
    std::string operator()(const mqtt::tls::FileHasNoAuthority&) const { return "no certificate or crl found"; }
    std::string operator()(const mqtt::tls::FileRefused& e) const { return reason_text(e.reason); }
};

// Each overload returns the whole text including "TLS: ", because Render passes it on as it is.
struct TlsWords {
    std::string operator()(const mqtt::tls::LibraryUnavailable& e) const {
        return "TLS: cannot load the TLS library: " + e.report;
    }
    std::string operator()(const mqtt::tls::NoHostName&) const {
        return "TLS: no host name to check the certificate against";
    }
    std::string operator()(const mqtt::tls::CaFileUnusable& e) const {
        // A path taken from the environment is marked as such, as the user may not have typed it:
        // "TLS: cannot load CA file 'ca.pem' from SSL_CERT_FILE: not a regular file". The
        // conditional needs its parentheses, since + binds tighter than ?:.
        return "TLS: cannot load CA file '" + printable_text(e.path) + "'" +
               (e.from_ssl_cert_file ? " from SSL_CERT_FILE" : "") + ": " + std::visit(CaFileWords{}, e.fault);
    }
    std::string operator()(const mqtt::tls::SetupFailed& e) const {
        return with_reason("cannot set up a connection", e.reason);
    }
    std::string operator()(const mqtt::tls::SystemTrustFailed& e) const {
        return with_reason("cannot load the system trust store", e.reason);
    }
    std::string operator()(const mqtt::tls::HandshakeFailed& e) const {
        const std::string because = reason_text(e.reason);
        // Does not use with_reason(), which would drop an empty reason; during the handshake an
        // empty one is worded as the peer closing the connection.
        return "TLS: handshake failed: " + (because.empty() ? "connection closed by peer" : because);
    }
    std::string operator()(const mqtt::tls::HostMismatch& e) const {
        return "TLS: certificate does not match host '" + lossy_utf8(e.host) + "'";
    }
    std::string operator()(const mqtt::tls::CertificateRejected& e) const {
        return "TLS: certificate verify failed: " + e.reason;
    }
    std::string operator()(const mqtt::tls::StreamFailed& e) const {
        return with_reason("connection failed", e.reason);
    }
    std::string operator()(const mqtt::tls::AlreadyFailed&) const { return "TLS: connection already failed"; }
};

}  // namespace

// "reason code 0x87 (Not authorized): <the broker's reason string, escaped>".
std::string reason_code_text(std::uint8_t code, std::string_view reason_string) {
    std::string text = "reason code 0x" + hex_byte(code);
    const std::string_view name = mqtt::reason_code_name(code);
    // The name and the reason string are independent: a code without a known name goes straight on
    // to the reason string, and with neither the text is just "reason code 0x" and two digits.
    if (!name.empty()) text += " (" + std::string(name) + ")";
    if (!reason_string.empty()) text += ": " + printable_text(reason_string);
    return text;
}

// Outside the anonymous namespace because ExchangeError::publish_refused() stores this sentence
// whole as its detail.
std::string publish_refused_text(std::uint8_t code, std::string_view reason_string) {
    return "the broker refused the message: " + reason_code_text(code, reason_string);
}

namespace {

// What a DISCONNECT from the broker means for the user, beyond its reason code.
std::string disconnect_advice(const mqtt::BrokerDisconnected& e) {
    // Checked first, so a takeover gives the advice on client ids even when the broker also names
    // another server. Each piece of advice begins with its own "; ", which lets the caller append
    // the result without testing whether it is empty.
    if (e.reason_code == mqtt::REASON_SESSION_TAKEN_OVER) {
        return "; another client connected with the client id '" + printable_text(e.client_id) +
               "': give each client its own with --client-id";
    }
    if (!e.server_reference.empty())
        return "; the broker points to the server '" + printable_text(e.server_reference) + "'";
    return {};
}

// Words each alternative of mqtt::Error. The results carry no "MQTT error: " or "MQTT connection
// error: ", which the message() of the error types adds according to their kind.
struct Render {
    std::string operator()(const mqtt::RequestRefused&) const { return std::string(REQUEST_REFUSED_TEXT); }
    // One text covers both causes. MQTT strings have a two-byte length, so they end at 65535
    // bytes, and they may not contain U+0000.
    std::string operator()(const mqtt::FieldInvalid&) const { return codec_text("string too long or holding U+0000"); }
    std::string operator()(const mqtt::PacketLimitTooLarge& e) const {
        return codec_text("maximum packet size " + std::to_string(e.limit) + " is larger than the receive buffer");
    }
    std::string operator()(const mqtt::LookupFailed& e) const {
        // Writes "I/O: " directly instead of calling io_text(): a host name is looked up before
        // there is a connection, so there is no phase to tell apart.
        return "I/O: failed to lookup address information: " + e.cause;
    }
    std::string operator()(const mqtt::ConnectTimedOut& e) const {
        // connack_awaited separates a connection that was never made from one on which the broker
        // left the CONNECT unanswered; only the second text states the time waited.
        if (!e.connack_awaited) return "Network timeout";
        return "the broker did not answer the CONNECT within " + duration_text(e.waited) + " of connecting";
    }
    std::string operator()(const mqtt::WriteStalled&) const { return "Flush timeout"; }
    std::string operator()(const mqtt::IoFailed& e) const { return io_text(os_error_text(e.os_error), e.phase); }
    std::string operator()(const mqtt::PeerClosed& e) const { return io_text("connection closed by peer", e.phase); }
    std::string operator()(const mqtt::ConnectRefused& e) const {
        // MQTT 5's reason codes start where 3.1.1's return codes end.
        if (e.return_code >= mqtt::REASON_FAILURE) {
            std::string text = "Connection refused, " + reason_code_text(e.return_code, e.reason_string);
            // Concerns the MQTT 5 code alone. A broker that answers with the older return code 1
            // gets past this block and is reported as "RefusedProtocolVersion".
            if (e.return_code == mqtt::REASON_UNSUPPORTED_PROTOCOL_VERSION) {
                text += "; the broker does not speak MQTT 5: connect without --mqtt-version 5";
            }
            if (!e.server_reference.empty()) {
                text += "; the broker points to the server '" + printable_text(e.server_reference) + "'";
            }
            return text;
        }
        // Keeps the index below within the array: 0 would wrap around below the first name, and 6
        // is past the last. Such codes are reported by number through the UnknownReturnCode
        // overload.
        if (e.return_code < 1 || e.return_code > REFUSAL_NAMES.size()) {
            return (*this)(mqtt::UnknownReturnCode{e.return_code});
        }
        return "Connection refused, return code: `" + std::string(REFUSAL_NAMES[e.return_code - 1]) + "`";
    }
    std::string operator()(const mqtt::UnknownReturnCode& e) const {
        return codec_text("invalid connect return code " + std::to_string(e.return_code));
    }
    std::string operator()(const mqtt::NotConnAck& e) const {
        return "Expected ConnAck packet, received: " + describe_packet(e.type, e.packet_id, e.size);
    }
    std::string operator()(const mqtt::UnsolicitedAck& e) const {
        return state_text("Received unsolicited ack pkid: " + std::to_string(e.packet_id));
    }
    std::string operator()(const mqtt::UnexpectedPacket&) const {
        return state_text("Received a wrong packet while waiting for another packet");
    }
    std::string operator()(const mqtt::PingUnanswered&) const { return state_text("Last pingreq isn't acked"); }
    std::string operator()(const mqtt::AckOverdue& e) const {
        // A wait of 20000 ms for packet 7 ends in "for packet 7 within 20 s".
        return state_text("no " + std::string(ack_name(e.awaited)) + " for packet " + std::to_string(e.packet_id) +
                          " within " + duration_text(e.waited));
    }
    std::string operator()(const mqtt::Qos2Downgraded& e) const {
        // The reply to a QoS 2 PUBLISH should be a PUBREC; a PUBACK belongs to QoS 1. The broker
        // may already have passed the message on, hence the cautious "may have been delivered".
        return state_text("the broker answered the QoS 2 publish of packet " + std::to_string(e.packet_id) +
                          " with a PUBACK: it does not complete QoS 2 exchanges, so the message may have been "
                          "delivered at QoS 1");
    }
    std::string operator()(const mqtt::MalformedPacket& e) const { return codec_text(packet_fault_text(e.fault)); }
    // Sending is bounded by what the broker accepts and receiving by the client's own limit, so
    // this text and that of ReceiveOversize differ in the possessive as well as the verb.
    std::string operator()(const mqtt::SendOversize& e) const {
        return oversize_text("send", e.size, e.limit, "broker's");
    }
    std::string operator()(const mqtt::ConnectOversize& e) const {
        // Worded apart from SendOversize to name the fields that make up the size, which are what
        // the user can shorten.
        return "the CONNECT would be " + std::to_string(e.size) + " bytes, over the broker's maximum packet size of " +
               std::to_string(e.limit) + " (its client id, will, user name and token together)";
    }
    std::string operator()(const mqtt::ReceiveOversize& e) const {
        return oversize_text("receive", e.size, e.limit, "client's");
    }
    std::string operator()(const mqtt::TlsFailed& e) const { return std::visit(TlsWords{}, e.fault); }
    std::string operator()(const mqtt::WebSocketFailed& e) const { return websocket_text(e); }
    std::string operator()(const mqtt::BrokerDisconnected& e) const {
        return "the broker ended the connection: " + reason_code_text(e.reason_code, e.reason_string) +
               disconnect_advice(e);
    }
    std::string operator()(const mqtt::AuthUnsupported&) const {
        return "the broker asked for enhanced authentication (AUTH), which this client does not do";
    }
    std::string operator()(const mqtt::FeatureUnavailable& e) const {
        using Feature = mqtt::FeatureUnavailable::Feature;
        switch (e.feature) {
            case Feature::Retain: return "the broker does not take retained messages";
            // maximum_qos is read for this feature alone; the other cases need no more than their
            // name.
            case Feature::Qos: return "the broker takes QoS " + std::to_string(e.maximum_qos) + " at most";
            case Feature::WildcardSubscription: return "the broker does not take wildcard subscriptions";
            case Feature::SubscriptionIds: return "the broker does not take subscription identifiers";
            case Feature::SharedSubscription: return "the broker does not take shared subscriptions";
        }
        // Covers a value outside the enumerators, since the switch has no default.
        return "the broker lacks a feature the request needs";
    }
};

}  // namespace

// Shared by ExchangeError::from() and MqttError::from(), so a change of wording here shows in the
// messages of both.
std::string mqtt_error_text(const mqtt::Error& error) { return std::visit(Render{}, error); }

// What fault.value holds depends on the kind: a packet type, a return code, a reason code or a
// property's identifier. A new kind has to be worded to match what is stored there.
std::string packet_fault_text(const mqtt::PacketFault& fault) {
    using Kind = mqtt::PacketFault::Kind;
    // Built ahead of the switch for the kinds that concern a property; for the others it is
    // unused, and the value need not be a property's identifier.
    const std::string property = "property 0x" + hex_byte(fault.value);
    // Puts the packet's type before the fault, so the phrases below are written to follow a name.
    // It captures the fault by reference and must not outlive this call.
    const auto of_type = [&fault](std::string_view what) {
        return std::string(type_name(fault.type)) + " " + std::string(what);
    };
    switch (fault.kind) {
        // The remaining length takes seven bits from each byte and at most four bytes, so
        // 268435455 is the largest. This kind and ReservedType do without of_type(), the latter
        // because a reserved type has no name to show.
        case Kind::LengthTooLong: return "remaining length longer than four bytes";
        case Kind::ReservedType: return "reserved packet type " + std::to_string(fault.value);
        case Kind::ReservedFlags: return of_type("with reserved flags set");
        case Kind::WrongForm: return of_type("of the wrong form");
        case Kind::Qos3: return of_type("with QoS 3");
        case Kind::CutTopic: return of_type("with a cut topic");
        case Kind::EmptyTopic: return of_type("with an empty topic");
        case Kind::TopicNotUtf8: return of_type("with a topic that is not UTF-8");
        case Kind::NulInTopic: return of_type("with U+0000 in its topic");
        case Kind::WildcardInTopic: return of_type("with a wildcard in its topic");
        case Kind::NoPacketId: return of_type("without a packet id");
        case Kind::WrongLength: return of_type("of the wrong length");
        // Return codes are shown in decimal and reason codes in hexadecimal, in keeping with
        // reason_code_text(): the value 135 reads "0x87" as a reason code.
        case Kind::BadReturnCode: return of_type("with return code " + std::to_string(fault.value));
        case Kind::BadReasonCode: return of_type("with reason code 0x" + hex_byte(fault.value));
        case Kind::PropertyUnknown: return of_type("with unknown " + property);
        case Kind::PropertyNotAllowed: return of_type("with " + property + ", not allowed in it");
        case Kind::PropertyRepeated: return of_type("with " + property + " repeated");
        case Kind::PropertyBadValue: return of_type("with a bad value of " + property);
        case Kind::PropertyNotUtf8: return of_type("with " + property + " not UTF-8 or holding U+0000");
        case Kind::PropertiesCut: return of_type("with properties past its end");
        case Kind::AuthPacket: return "AUTH packet";
    }
    return of_type("malformed");
}

std::string describe_packet(PacketType type, std::uint16_t packet_id, std::uint64_t size) {
    std::string text(type_name(type));
    // 0 is not a valid packet id in MQTT, so it marks a packet without one and is left out: the
    // type is then followed directly by the size, as in ", 4 bytes".
    if (packet_id != 0) text += ", packet id " + std::to_string(packet_id);
    return text + ", " + std::to_string(size) + " bytes";
}

}  // namespace zarvo
