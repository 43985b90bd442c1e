/*
 * Renders a packet trace as one line of text and passes it to a writer. packet_debug_line writes
 * the direction, type and length, then the fields of that packet type, and under MQTT 5 hands the
 * same string to append_v5, which adds to its end. Text carried by the packet goes through shown,
 * so a line feed in a topic cannot split the line. The observer keeps only the writer and the
 * protocol version, nothing from one packet to the next.
 */
#include "app/packet_debug.h"

#include <string_view>

#include "base/console.h"
#include "base/utf8.h"
#include "mqtt/properties.h"

namespace zarvo {

namespace {

namespace mqtt = zarvo::mqtt;

// A backslash shown doubled as well: a topic holding `\x0a` must not read as one holding a line feed.
std::string shown(std::string_view text) { return printable_text(text, Backslash::Escaped); }

// The size counts the topic's own bytes, not the escaped form: a topic of "a", a line feed and "b"
// shows as `a\x0ab (3 B)`.
std::string topic_text(std::string_view name, std::string_view topic) {
    std::string text(" ");
    text.append(name).append("=").append(shown(topic));
    text.append(" (").append(std::to_string(topic.size())).append(" B)");
    return text;
}

// " rc=0x87 (Not authorized)": MQTT 5 writes its reason codes in hexadecimal.
std::string reason_text(std::uint8_t code) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string text = " rc=0x";
    // High four bits first, so there are two digits even for small codes: 0x87 gives "87", 0 gives
    // "00".
    text.append(1, digits[code >> 4]).append(1, digits[code & 0xF]);
    const std::string_view name = mqtt::reason_code_name(code);
    // A code without a known name is shown by its number alone.
    if (!name.empty()) text.append(" (").append(name).append(")");
    return text;
}

void append_user_properties(std::string& line, const std::vector<mqtt::UserProperty>& properties) {
    // One field per pair, in the order held, so a key that occurs twice is shown twice.
    for (const auto& [key, value] : properties) line += " user_property=" + shown(key) + "=" + shown(value);
}

// A PUBLISH's properties; the correlation data, binary like the payload, by its length only.
void append_message_properties(std::string& line, const mqtt::MessageProperties& properties) {
    // These test whether the property is there, not its value: a payload format of 0 is still
    // shown.
    if (properties.payload_format) line += " payload_format=" + std::to_string(*properties.payload_format);
    if (properties.message_expiry_s) line += " message_expiry=" + std::to_string(*properties.message_expiry_s);
    if (properties.content_type) line += " content_type=" + shown(*properties.content_type);
    if (properties.response_topic) line += " response_topic=" + shown(*properties.response_topic);
    if (properties.correlation_data) {
        line += " correlation_data " + std::to_string(properties.correlation_data->size()) + " B";
    }
    append_user_properties(line, properties.user_properties);
    for (std::size_t at = 0; at < properties.subscription_ids.size(); ++at) {
        // The first identifier brings the name and the others a comma: 3 and 7 give "
        // subscription_ids=3,7", and an empty list adds nothing.
        line += (at == 0 ? " subscription_ids=" : ",") + std::to_string(properties.subscription_ids[at]);
    }
}

// What a CONNACK said of the broker beyond the protocol's defaults.
void append_broker_properties(std::string& line, const mqtt::BrokerProperties& broker) {
    // A freshly built object supplies the default to compare the receive maximum with, so the
    // number is not repeated here.
    const mqtt::BrokerProperties defaults;
    const auto number = [&line](std::string_view name, auto value) {
        line.append(" ").append(name).append("=").append(std::to_string(value));
    };
    // An absent value writes nothing; one that is present but empty still shows its name.
    const auto text = [&line](std::string_view name, const std::optional<std::string>& value) {
        if (value) line.append(" ").append(name).append("=").append(shown(*value));
    };
    if (broker.receive_maximum != defaults.receive_maximum) number("receive_maximum", broker.receive_maximum);
    if (broker.maximum_packet_size) number("maximum_packet_size", *broker.maximum_packet_size);
    if (broker.topic_alias_maximum != 0) number("topic_alias_maximum", broker.topic_alias_maximum);
    // A value equal to the default is left out even if the broker sent it: a maximum QoS of 1 is
    // shown, 2 is not. The optional fields differ, being shown whenever they are set.
    if (broker.maximum_qos != 2) number("maximum_qos", broker.maximum_qos);
    if (!broker.retain_available) line += " retain_available=0";
    if (!broker.wildcard_subscription_available) line += " wildcard_subscription_available=0";
    if (!broker.subscription_ids_available) line += " subscription_ids_available=0";
    if (!broker.shared_subscription_available) line += " shared_subscription_available=0";
    if (broker.server_keep_alive_s) number("server_keep_alive", *broker.server_keep_alive_s);
    if (broker.session_expiry_s) number("session_expiry", *broker.session_expiry_s);
    text("assigned_client_id", broker.assigned_client_id);
    text("server_reference", broker.server_reference);
    text("response_information", broker.response_information);
    append_user_properties(line, broker.user_properties);
}

// What MQTT 5 adds to a packet's line: its reason code where it has one, its properties, the broker's
// reason string last.
void append_v5(std::string& line, const mqtt::PacketTrace& trace) {
    using mqtt::PacketType;
    const bool received = trace.direction == mqtt::PacketTrace::Direction::Received;
    switch (trace.type) {
        case PacketType::Connect: line += " version=5"; break;
        case PacketType::ConnAck:
            line += reason_text(trace.reason_code);
            if (trace.broker) append_broker_properties(line, *trace.broker);
            break;
        case PacketType::Publish:
            // Sent under an alias alone, the topic on the wire is empty: the alias says which it is.
            if (trace.topic_alias != 0 && trace.topic.empty()) {
                // The topic field before it then reads " topic= (0 B)". An alias sent along with
                // its topic is not shown, as the topic already says it.
                line += " topic_alias=" + std::to_string(trace.topic_alias);
            }
            if (trace.properties) append_message_properties(line, *trace.properties);
            break;
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubRel:
        case PacketType::PubComp:
        case PacketType::UnsubAck:
            // An acknowledgement sent from this side shows no code, only the identifier
            // packet_debug_line wrote. SUBACK is not in this list because its code is already on
            // the line by now.
            if (received) line += reason_text(trace.reason_code);
            break;
        case PacketType::Disconnect: line += reason_text(trace.reason_code); break;
        default: break;
    }
    // Outside the switch, so it applies to whatever packet type carries a reason string, SUBACK
    // included.
    if (!trace.reason_string.empty()) line += " reason_string=" + shown(trace.reason_string);
}

}  // namespace

std::string packet_debug_line(const mqtt::PacketTrace& trace, mqtt::ProtocolVersion version) {
    using mqtt::PacketType;
    const bool sent = trace.direction == mqtt::PacketTrace::Direction::Sent;
    const bool v5 = version == mqtt::ProtocolVersion::V5;
    std::string line("debug: ");
    line.append(sent ? "sent " : "received ").append(mqtt::packet_type_name(trace.type));
    line.append(" len=").append(std::to_string(trace.remaining_length));
    // Built once for the cases below; only the types that carry an identifier append it.
    const std::string id = " id=" + std::to_string(trace.packet_id);
    switch (trace.type) {
        case PacketType::Connect:
            // Shown even when empty, unlike the user name, which appears only when there is one.
            line += " client_id=" + shown(trace.client_id);
            if (trace.username) line += " user=" + shown(*trace.username);
            // Only that there is one: the token itself never reaches this line.
            if (trace.has_password) line += " password=[redacted]";
            line += " keepalive=" + std::to_string(trace.keep_alive_s) + " clean=" + (trace.clean_session ? "1" : "0");
            break;
        // Under MQTT 5 the reason code says it, with its name.
        case PacketType::ConnAck:
            if (!v5) line += " rc=" + std::to_string(trace.return_code);
            break;
        case PacketType::Publish:
            // MQTT gives a PUBLISH an identifier only above QoS 0.
            if (trace.qos > 0) line += id;
            // DUP is bit 3 and RETAIN bit 0 of the PUBLISH header flags, with the QoS between
            // them: flags 0x0B read as dup=1, QoS 1, retain=1.
            line += " qos=" + std::to_string(trace.qos) + " dup=" + ((trace.flags & 0x08) != 0 ? "1" : "0") +
                    " retain=" + ((trace.flags & 0x01) != 0 ? "1" : "0") + topic_text("topic", trace.topic) +
                    " payload " + std::to_string(trace.payload_size) + " B";
            break;
        case PacketType::Subscribe:
            line += id + topic_text("filter", trace.topic) + " qos=" + std::to_string(trace.qos);
            break;
        case PacketType::SubAck:
            // The code comes from return_code under both versions, where append_v5 reads
            // reason_code for the other packets. Only its form changes: a 1 is "rc=1" before MQTT
            // 5 and "rc=0x01", with its name if known, under it.
            line += id + (v5 ? reason_text(trace.return_code) : " rc=" + std::to_string(trace.return_code));
            break;
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubRel:
        case PacketType::PubComp:
        case PacketType::Unsubscribe:
        case PacketType::UnsubAck: line += id; break;
        // Other types, among them a DISCONNECT before MQTT 5, show no more than direction, name
        // and length.
        default: break;
    }
    // Comes after the fields shared by both versions, so these keep their place in the line
    // whichever version is spoken.
    if (v5) append_v5(line, trace);
    return line + "\n";
}

mqtt::PacketObserver packet_debug_observer(DebugWriter write, mqtt::ProtocolVersion version) {
    // A closed standard error must not stop the exchange.
    if (!write) write = [](std::string_view line) { (void)write_stderr(line); };
    // The observer owns the writer and a copy of the version, so it can outlive this call;
    // whatever the writer itself refers to must last as long. The version is fixed here, so a
    // connection speaking another one needs its own observer.
    return [write = std::move(write), version](const mqtt::PacketTrace& trace) {
        // The line is a temporary that ends with this statement: a writer that wants to keep the
        // text must copy it.
        write(packet_debug_line(trace, version));
    };
}

}  // namespace zarvo
