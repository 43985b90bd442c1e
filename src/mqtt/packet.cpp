#include "packet.h"

#include <array>

#include "wire.h"

namespace zarvo::mqtt {
namespace {

using namespace wire;

constexpr std::uint8_t PROTOCOL_LEVEL_311 = 4;
constexpr std::uint8_t PUBLISH_RETAIN = 0x01;

// Topic field, packet id (QoS 1 and 2 only), payload.
std::uint64_t publish_remaining_length(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos) {
    // The 2 in front is the topic's length prefix. A 3-byte topic with a 5-byte payload gives 12
    // at QoS 1 and 10 at QoS 0. Must agree with what encode_publish writes.
    return 2 + std::uint64_t{topic_size} + (qos > 0 ? 2 : 0) + payload_size;
}

// Protocol name, level, flags, keep-alive, then the fields present: client id, will, user name, password.
std::uint64_t connect_remaining_length(const Options& options) {
    constexpr std::uint64_t variable_header = 2 + 4 + 1 + 1 + 2;
    const auto field_size = [](const std::optional<std::string>& field) -> std::uint64_t {
        return field ? 2 + field->size() : 0;
    };
    const std::uint64_t will_size =
        options.will ? 2 + options.will->topic.size() + 2 + options.will->message.size() : 0;
    return variable_header + 2 + options.client_id.size() + will_size + field_size(options.username) +
           field_size(options.password);
}

// Packet id, filter field, requested QoS.
std::uint64_t subscribe_remaining_length(std::size_t filter_size) { return 2 + 2 + std::uint64_t{filter_size} + 1; }

// Granted QoS 0, 1 or 2, or refused.
bool is_suback_code(std::uint8_t code) { return code <= 2 || code == SUBACK_REFUSED; }

// The value stays 0 except for a bad SUBACK code, where it carries the offending byte.
Unexpected<PacketFault> malformed(PacketType type, PacketFault::Kind kind, std::uint8_t value = 0) {
    return unexpected(PacketFault{kind, type, value});
}

Result<Packet, PacketFault> decode_body(Packet packet, std::string_view body) {
    BodyReader reader(body);
    if (packet.type != PacketType::Publish && packet.flags != fixed_flags(packet.type)) {
        return malformed(packet.type, PacketFault::Kind::ReservedFlags);
    }
    switch (packet.type) {
        case PacketType::ConnAck:
            if (body.size() != 2 || (body[0] & 0xFE) != 0) return malformed(packet.type, PacketFault::Kind::WrongForm);
            packet.return_code = static_cast<std::uint8_t>(body[1]);
            packet.session_present = (body[0] & 0x01) != 0;
            return packet;
        case PacketType::Publish:
            packet.qos = (packet.flags >> 1) & 0x03;
            if (packet.qos > 2) return malformed(packet.type, PacketFault::Kind::Qos3);
            if (!reader.field(packet.topic)) return malformed(packet.type, PacketFault::Kind::CutTopic);
            if (auto fault = topic_name_fault(packet.topic)) return malformed(packet.type, *fault);
            if (packet.qos > 0 && !reader.u16(packet.packet_id))
                return malformed(packet.type, PacketFault::Kind::NoPacketId);
            packet.payload = reader.rest();
            return packet;
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubRel:
        case PacketType::PubComp:
        case PacketType::UnsubAck:
            if (body.size() != 2 || !reader.u16(packet.packet_id))
                return malformed(packet.type, PacketFault::Kind::WrongLength);
            return packet;
        case PacketType::SubAck:
            if (body.size() < 3 || !reader.u16(packet.packet_id))
                return malformed(packet.type, PacketFault::Kind::WrongLength);
            for (const char code : reader.rest()) {
                if (!is_suback_code(static_cast<std::uint8_t>(code))) {
                    return malformed(packet.type, PacketFault::Kind::BadReturnCode, static_cast<std::uint8_t>(code));
                }
            }
            // One code per filter, in order; we send one filter per SUBSCRIBE.
            packet.return_code = static_cast<std::uint8_t>(body[2]);
            return packet;
        case PacketType::PingResp:
        case PacketType::PingReq:
        case PacketType::Disconnect:
            if (!body.empty()) return malformed(packet.type, PacketFault::Kind::WrongLength);
            return packet;
        default:
            // Packets only clients send; the exchange refuses them whole.
            return packet;
    }
}

}  // namespace

std::string_view packet_type_name(PacketType type) {
    switch (type) {
        case PacketType::Connect: return "CONNECT";
        case PacketType::ConnAck: return "CONNACK";
        case PacketType::Publish: return "PUBLISH";
        case PacketType::PubAck: return "PUBACK";
        case PacketType::PubRec: return "PUBREC";
        case PacketType::PubRel: return "PUBREL";
        case PacketType::PubComp: return "PUBCOMP";
        case PacketType::Subscribe: return "SUBSCRIBE";
        case PacketType::SubAck: return "SUBACK";
        case PacketType::Unsubscribe: return "UNSUBSCRIBE";
        case PacketType::UnsubAck: return "UNSUBACK";
        case PacketType::PingReq: return "PINGREQ";
        case PacketType::PingResp: return "PINGRESP";
        case PacketType::Disconnect: return "DISCONNECT";
    }
    return "RESERVED";
}

std::string_view reason_code_name(std::uint8_t code) {
    switch (code) {
        case 0x00: return "Success";
        case 0x01: return "Granted QoS 1";
        case 0x02: return "Granted QoS 2";
        case 0x04: return "Disconnect with Will Message";
        case 0x10: return "No matching subscribers";
        case 0x11: return "No subscription existed";
        case 0x18: return "Continue authentication";
        case 0x19: return "Re-authenticate";
        case 0x80: return "Unspecified error";
        case 0x81: return "Malformed Packet";
        case 0x82: return "Protocol Error";
        case 0x83: return "Implementation specific error";
        case 0x84: return "Unsupported Protocol Version";
        case 0x85: return "Client Identifier not valid";
        case 0x86: return "Bad User Name or Password";
        case 0x87: return "Not authorized";
        case 0x88: return "Server unavailable";
        case 0x89: return "Server busy";
        case 0x8A: return "Banned";
        case 0x8B: return "Server shutting down";
        case 0x8C: return "Bad authentication method";
        case 0x8D: return "Keep Alive timeout";
        case 0x8E: return "Session taken over";
        case 0x8F: return "Topic Filter invalid";
        case 0x90: return "Topic Name invalid";
        case 0x91: return "Packet Identifier in use";
        case 0x92: return "Packet Identifier not found";
        case 0x93: return "Receive Maximum exceeded";
        case 0x94: return "Topic Alias invalid";
        case 0x95: return "Packet too large";
        case 0x96: return "Message rate too high";
        case 0x97: return "Quota exceeded";
        case 0x98: return "Administrative action";
        case 0x99: return "Payload format invalid";
        case 0x9A: return "Retain not supported";
        case 0x9B: return "QoS not supported";
        case 0x9C: return "Use another server";
        case 0x9D: return "Server moved";
        case 0x9E: return "Shared Subscriptions not supported";
        case 0x9F: return "Connection rate exceeded";
        case 0xA0: return "Maximum connect time";
        case 0xA1: return "Subscription Identifiers not supported";
        case 0xA2: return "Wildcard Subscriptions not supported";
        default: return {};
    }
}

void encode_connect(std::string& out, const Options& options) {
    const std::string_view protocol = "MQTT";
    put_fixed_header(out, first_byte(PacketType::Connect), connect_remaining_length(options));
    put_field(out, protocol);
    out += static_cast<char>(PROTOCOL_LEVEL_311);
    out += static_cast<char>(connect_flags(options));
    put_u16(out, options.keep_alive_s);
    put_field(out, options.client_id);
    if (options.will) {
        put_field(out, options.will->topic);
        put_field(out, options.will->message);
    }
    if (options.username) put_field(out, *options.username);
    if (options.password) put_field(out, *options.password);
}

void encode_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint16_t packet_id,
                    std::uint8_t qos, bool retain, bool dup) {
    constexpr std::uint8_t publish_dup = 0x08;
    // DUP is dropped at QoS 0, where the protocol does not allow it. QoS 1 with retain and dup
    // gives 2 | 1 | 8 = 0x0B.
    const auto flags =
        static_cast<std::uint8_t>(qos << 1 | (retain ? PUBLISH_RETAIN : 0) | (dup && qos > 0 ? publish_dup : 0));
    put_fixed_header(out, first_byte(PacketType::Publish, flags),
                     publish_remaining_length(topic.size(), payload.size(), qos));
    put_field(out, topic);
    // The same condition as in publish_remaining_length; if the two differed, the receiver would
    // lose the packet boundary.
    if (qos > 0) put_u16(out, packet_id);
    out += payload;
}

void encode_subscribe(std::string& out, std::string_view filter, std::uint16_t packet_id, std::uint8_t qos) {
    put_fixed_header(out, first_byte(PacketType::Subscribe, fixed_flags(PacketType::Subscribe)),
                     subscribe_remaining_length(filter.size()));
    put_u16(out, packet_id);
    put_field(out, filter);
    out += static_cast<char>(qos);
}

void encode_ack(std::string& out, PacketType type, std::uint16_t packet_id) {
    // One append: a subscriber's flood makes one of these for every message.
    const char ack[] = {static_cast<char>(first_byte(type, fixed_flags(type))), 2, static_cast<char>(packet_id >> 8),
                        static_cast<char>(packet_id & 0xFF)};
    // The remaining length is always 2 and fits one digit, so put_fixed_header is not needed.
    // PUBREL for packet id 258 is 0x62 0x02 0x01 0x02.
    out.append(ack, sizeof ack);
}

// Two bytes in all: the type byte and a remaining length of 0.
void encode_bare(std::string& out, PacketType type) { put_fixed_header(out, first_byte(type), 0); }

std::uint64_t connect_packet_size(const Options& options) { return whole_size(connect_remaining_length(options)); }

// Uses the same length sum as encode_publish, so a size can be known without encoding anything.
std::uint64_t publish_packet_size(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos) {
    return whole_size(publish_remaining_length(topic_size, payload_size, qos));
}

std::uint64_t subscribe_packet_size(std::size_t filter_size) {
    return whole_size(subscribe_remaining_length(filter_size));
}

// Has three results: a header, an empty optional when more bytes are needed, or a fault. Only the
// header bytes are examined, so the body need not have arrived yet.
Result<std::optional<FrameHeader>, PacketFault> read_frame_header(std::string_view bytes) {
    FrameHeader header;
    if (bytes.empty()) return std::optional<FrameHeader>{};
    header.first_byte = static_cast<std::uint8_t>(bytes[0]);
    std::uint64_t multiplier = 1;
    for (std::size_t i = 1; i <= MAX_LENGTH_BYTES; ++i) {
        if (i >= bytes.size()) return std::optional<FrameHeader>{};
        const auto digit = static_cast<std::uint8_t>(bytes[i]);
        // Digits come lowest first: 0xC1 0x02 gives 65 + 2 * 128 = 321, with a header size of 3.
        header.remaining_length += (digit & 0x7F) * multiplier;
        multiplier *= 128;
        if ((digit & 0x80) == 0) {
            header.header_size = i + 1;
            return std::optional<FrameHeader>{header};
        }
    }
    // Reached when the fourth digit still announces another one; more input could not mend that.
    return unexpected(PacketFault{PacketFault::Kind::LengthTooLong});
}

Result<Packet, PacketFault> decode_packet(std::string_view frame, const FrameHeader& header) {
    const std::uint8_t type = header.first_byte >> 4;
    // Must come before the cast, since 0 and 15 have no enumerator. The raw number is reported in
    // the fault's value instead.
    if (type == 0 || type == 15) return unexpected(PacketFault{PacketFault::Kind::ReservedType, {}, type});
    Packet packet;
    packet.type = static_cast<PacketType>(type);
    packet.flags = header.first_byte & 0x0F;
    packet.size = header.size();
    // All bytes after the header count as body, so the frame must end where the packet does.
    return decode_body(packet, frame.substr(header.header_size));
}

}  // namespace zarvo::mqtt

namespace zarvo::mqtt {
namespace {

using namespace wire;

// The fields of a CONNECT this client encoded; the password is skipped, never looked at.
void trace_connect(PacketTrace& trace, BodyReader reader) {
    std::string_view protocol;
    std::uint16_t keep_alive = 0;
    if (!reader.field(protocol) || reader.rest().size() < 2) return;
    const std::string_view levels = reader.rest();
    const auto flags = static_cast<std::uint8_t>(levels[1]);
    reader = BodyReader(levels.substr(2));
    if (!reader.u16(keep_alive) || !reader.field(trace.client_id)) return;
    trace.keep_alive_s = keep_alive;
    trace.clean_session = (flags & CONNECT_CLEAN) != 0;
    std::string_view skipped;
    if ((flags & CONNECT_WILL) != 0 && !(reader.field(skipped) && reader.field(skipped))) return;
    std::string_view username;
    if ((flags & CONNECT_USERNAME) != 0 && reader.field(username)) trace.username = username;
    trace.has_password = (flags & CONNECT_PASSWORD) != 0;
}

}  // namespace

// Fills in as much as can be read and returns the rest at its defaults, with no error. The topic
// and client id are views into the frame, which must outlive their use.
PacketTrace trace_sent(std::string_view frame) {
    PacketTrace trace;
    const auto header = read_frame_header(frame);
    if (!header || !*header) return trace;
    trace.type = static_cast<PacketType>((*header)->first_byte >> 4);
    trace.flags = (*header)->first_byte & 0x0F;
    trace.remaining_length = (*header)->remaining_length;
    BodyReader reader(frame.substr((*header)->header_size));
    switch (trace.type) {
        case PacketType::Connect: trace_connect(trace, reader); break;
        case PacketType::Publish:
            trace.qos = (trace.flags >> 1) & 0x03;
            if (!reader.field(trace.topic)) break;
            if (trace.qos > 0) (void)reader.u16(trace.packet_id);
            // Counts everything up to the end of the frame, so the frame must hold just this one
            // packet.
            trace.payload_size = reader.rest().size();
            break;
        case PacketType::Subscribe:
            // The QoS byte follows the filter, which is stored as the topic.
            if (reader.u16(trace.packet_id) && reader.field(trace.topic) && !reader.rest().empty()) {
                trace.qos = static_cast<std::uint8_t>(reader.rest()[0]);
            }
            break;
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubRel:
        case PacketType::PubComp:
        case PacketType::Unsubscribe: (void)reader.u16(trace.packet_id); break;
        default: break;
    }
    return trace;
}

// Copies from a packet that decode_packet has already checked, so nothing is parsed again; only
// the remaining length has to come from the header.
PacketTrace trace_received(const Packet& packet, const FrameHeader& header) {
    PacketTrace trace;
    trace.direction = PacketTrace::Direction::Received;
    trace.type = packet.type;
    trace.flags = packet.flags;
    trace.remaining_length = header.remaining_length;
    trace.packet_id = packet.packet_id;
    trace.qos = packet.qos;
    trace.topic = packet.topic;
    trace.payload_size = packet.payload.size();
    trace.return_code = packet.return_code;
    return trace;
}

}  // namespace zarvo::mqtt
