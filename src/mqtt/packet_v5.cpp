// MQTT 5's packets: the 3.1.1 forms with reason codes and properties.
#include <array>

#include "packet.h"
#include "wire.h"

namespace zarvo::mqtt {
namespace {

using namespace wire;

constexpr std::uint8_t PROTOCOL_LEVEL_5 = 5;

// Property identifiers.
enum : std::uint8_t {
    PAYLOAD_FORMAT = 0x01,
    MESSAGE_EXPIRY = 0x02,
    CONTENT_TYPE = 0x03,
    RESPONSE_TOPIC = 0x08,
    CORRELATION_DATA = 0x09,
    SUBSCRIPTION_ID = 0x0B,
    SESSION_EXPIRY = 0x11,
    ASSIGNED_CLIENT_ID = 0x12,
    SERVER_KEEP_ALIVE = 0x13,
    AUTH_METHOD = 0x15,
    AUTH_DATA = 0x16,
    REQUEST_PROBLEM_INFO = 0x17,
    WILL_DELAY = 0x18,
    REQUEST_RESPONSE_INFO = 0x19,
    RESPONSE_INFO = 0x1A,
    SERVER_REFERENCE = 0x1C,
    REASON_STRING = 0x1F,
    RECEIVE_MAXIMUM = 0x21,
    TOPIC_ALIAS_MAXIMUM = 0x22,
    TOPIC_ALIAS = 0x23,
    MAXIMUM_QOS = 0x24,
    RETAIN_AVAILABLE = 0x25,
    USER_PROPERTY = 0x26,
    MAXIMUM_PACKET_SIZE = 0x27,
    WILDCARD_AVAILABLE = 0x28,
    SUBSCRIPTION_IDS_AVAILABLE = 0x29,
    SHARED_AVAILABLE = 0x2A,
};

enum class Type : std::uint8_t { None, Byte, U16, U32, Vbi, Text, Binary, Pair };

// The packets a property may stand in, by type number; bit 16 stands for a will's properties.
constexpr std::uint32_t in(std::initializer_list<PacketType> types) {
    std::uint32_t mask = 0;
    for (const PacketType type : types) mask |= 1u << static_cast<unsigned>(type);
    return mask;
}
constexpr std::uint32_t WILL = 1u << 16;
constexpr std::uint32_t AUTH = 1u << 15;

struct Definition {
    Type type = Type::None;
    std::uint32_t packets = 0;
};

// Every identifier the standard defines, indexed by it. A broker sends none of those only a client
// sends, nor the authentication ones to a client that asked for no enhanced authentication.
constexpr std::array<Definition, 0x2B> DEFINITIONS = [] {
    using P = PacketType;
    std::array<Definition, 0x2B> table{};
    const auto acks = in({P::PubAck, P::PubRec, P::PubRel, P::PubComp, P::SubAck, P::UnsubAck});
    table[PAYLOAD_FORMAT] = {Type::Byte, in({P::Publish}) | WILL};
    table[MESSAGE_EXPIRY] = {Type::U32, in({P::Publish}) | WILL};
    table[CONTENT_TYPE] = {Type::Text, in({P::Publish}) | WILL};
    table[RESPONSE_TOPIC] = {Type::Text, in({P::Publish}) | WILL};
    table[CORRELATION_DATA] = {Type::Binary, in({P::Publish}) | WILL};
    table[SUBSCRIPTION_ID] = {Type::Vbi, in({P::Publish, P::Subscribe})};
    table[SESSION_EXPIRY] = {Type::U32, in({P::Connect, P::ConnAck, P::Disconnect})};
    table[ASSIGNED_CLIENT_ID] = {Type::Text, in({P::ConnAck})};
    table[SERVER_KEEP_ALIVE] = {Type::U16, in({P::ConnAck})};
    table[AUTH_METHOD] = {Type::Text, in({P::Connect}) | AUTH};
    table[AUTH_DATA] = {Type::Binary, in({P::Connect}) | AUTH};
    table[REQUEST_PROBLEM_INFO] = {Type::Byte, in({P::Connect})};
    table[WILL_DELAY] = {Type::U32, WILL};
    table[REQUEST_RESPONSE_INFO] = {Type::Byte, in({P::Connect})};
    table[RESPONSE_INFO] = {Type::Text, in({P::ConnAck})};
    table[SERVER_REFERENCE] = {Type::Text, in({P::ConnAck, P::Disconnect})};
    table[REASON_STRING] = {Type::Text, in({P::ConnAck, P::Disconnect}) | acks | AUTH};
    table[RECEIVE_MAXIMUM] = {Type::U16, in({P::Connect, P::ConnAck})};
    table[TOPIC_ALIAS_MAXIMUM] = {Type::U16, in({P::Connect, P::ConnAck})};
    table[TOPIC_ALIAS] = {Type::U16, in({P::Publish})};
    table[MAXIMUM_QOS] = {Type::Byte, in({P::ConnAck})};
    table[RETAIN_AVAILABLE] = {Type::Byte, in({P::ConnAck})};
    table[USER_PROPERTY] = {Type::Pair, ~0u};
    table[MAXIMUM_PACKET_SIZE] = {Type::U32, in({P::Connect, P::ConnAck})};
    table[WILDCARD_AVAILABLE] = {Type::Byte, in({P::ConnAck})};
    table[SUBSCRIPTION_IDS_AVAILABLE] = {Type::Byte, in({P::ConnAck})};
    table[SHARED_AVAILABLE] = {Type::Byte, in({P::ConnAck})};
    return table;
}();

std::uint64_t vbi_size(std::uint64_t value) { return length_bytes(value); }

void put_vbi(std::string& out, std::uint32_t value) {
    do {
        auto digit = static_cast<std::uint8_t>(value % 128);
        value /= 128;
        if (value > 0) digit |= 0x80;
        out += static_cast<char>(digit);
    } while (value > 0);
}

// Properties are written twice, once to count their length and once to append them: one writer of each.
struct Counter {
    std::uint64_t size = 0;
    void byte(std::uint8_t) { size += 1; }
    void u16(std::uint16_t) { size += 2; }
    void u32(std::uint32_t) { size += 4; }
    void field(std::string_view text) { size += 2 + text.size(); }
};
struct Appender {
    std::string& out;
    void byte(std::uint8_t value) { out += static_cast<char>(value); }
    void u16(std::uint16_t value) { put_u16(out, value); }
    void u32(std::uint32_t value) {
        put_u16(out, static_cast<std::uint16_t>(value >> 16));
        put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    }
    void field(std::string_view text) { put_field(out, text); }
};

template <typename Writer>
void write_message_properties(Writer& w, const MessageProperties& p) {
    if (p.payload_format) w.byte(PAYLOAD_FORMAT), w.byte(*p.payload_format);
    if (p.message_expiry_s) w.byte(MESSAGE_EXPIRY), w.u32(*p.message_expiry_s);
    if (p.content_type) w.byte(CONTENT_TYPE), w.field(*p.content_type);
    if (p.response_topic) w.byte(RESPONSE_TOPIC), w.field(*p.response_topic);
    if (p.correlation_data) w.byte(CORRELATION_DATA), w.field(*p.correlation_data);
    for (const UserProperty& user : p.user_properties) w.byte(USER_PROPERTY), w.field(user.key), w.field(user.value);
}

template <typename Writer>
void write_publish_properties(Writer& w, const MessageProperties* properties, std::uint16_t topic_alias) {
    if (topic_alias != 0) w.byte(TOPIC_ALIAS), w.u16(topic_alias);
    if (properties) write_message_properties(w, *properties);
}

template <typename Writer>
void write_connect_properties(Writer& w, const Options& options) {
    if (options.session_expiry_s && *options.session_expiry_s != 0) {
        w.byte(SESSION_EXPIRY), w.u32(*options.session_expiry_s);
    }
    // What we can read whole: a broker does not send us more.
    w.byte(MAXIMUM_PACKET_SIZE), w.u32(static_cast<std::uint32_t>(options.max_packet_size));
}

template <typename Writer>
void write_will_properties(Writer& w, const Will& will) {
    if (will.delay_s != 0) w.byte(WILL_DELAY), w.u32(will.delay_s);
    write_message_properties(w, will.properties);
}

// A property block as it stands on the wire: its length, then the properties.
template <typename Write>
std::uint64_t block_size(Write write) {
    Counter counter;
    write(counter);
    return vbi_size(counter.size) + counter.size;
}
template <typename Write>
void put_block(std::string& out, Write write) {
    Counter counter;
    write(counter);
    put_vbi(out, static_cast<std::uint32_t>(counter.size));
    Appender appender{out};
    write(appender);
}

std::uint64_t connect_remaining_length(const Options& options) {
    constexpr std::uint64_t variable_header = 2 + 4 + 1 + 1 + 2;
    const auto field_size = [](const std::optional<std::string>& field) -> std::uint64_t {
        return field ? 2 + field->size() : 0;
    };
    std::uint64_t size = variable_header + block_size([&](auto& w) { write_connect_properties(w, options); });
    size += 2 + options.client_id.size();
    if (options.will) {
        size += block_size([&](auto& w) { write_will_properties(w, *options.will); });
        size += 2 + options.will->topic.size() + 2 + options.will->message.size();
    }
    return size + field_size(options.username) + field_size(options.password);
}

std::uint64_t publish_remaining_length(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos,
                                       const MessageProperties* properties, std::uint16_t topic_alias) {
    return 2 + std::uint64_t{topic_size} + (qos > 0 ? 2 : 0) +
           block_size([&](auto& w) { write_publish_properties(w, properties, topic_alias); }) + payload_size;
}

// Packet id, an empty property block, the filter, its options.
std::uint64_t subscribe_remaining_length(std::size_t filter_size) { return 2 + 1 + 2 + std::uint64_t{filter_size} + 1; }

// Reads what MQTT 5 adds to a packet body: bytes, 32-bit values, variable byte integers, property blocks.
class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}

    bool byte(std::uint8_t& value) {
        if (rest_.empty()) return false;
        value = static_cast<std::uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return true;
    }
    bool u16(std::uint16_t& value) {
        BodyReader reader(rest_);
        if (!reader.u16(value)) return false;
        rest_ = reader.rest();
        return true;
    }
    bool u32(std::uint32_t& value) {
        std::uint16_t high = 0, low = 0;
        if (rest_.size() < 4) return false;
        (void)u16(high), (void)u16(low);
        value = std::uint32_t{high} << 16 | low;
        return true;
    }
    // At most four bytes; false for a longer or cut one.
    bool vbi(std::uint32_t& value) {
        value = 0;
        std::uint32_t multiplier = 1;
        for (std::size_t i = 0; i < MAX_LENGTH_BYTES; ++i) {
            if (i >= rest_.size()) return false;
            const auto digit = static_cast<std::uint8_t>(rest_[i]);
            value += (digit & 0x7Fu) * multiplier;
            multiplier *= 128;
            if ((digit & 0x80) == 0) {
                rest_.remove_prefix(i + 1);
                return true;
            }
        }
        return false;
    }
    bool field(std::string_view& value) {
        BodyReader reader(rest_);
        if (!reader.field(value)) return false;
        rest_ = reader.rest();
        return true;
    }
    bool take(std::size_t size, std::string_view& taken) {
        if (rest_.size() < size) return false;
        taken = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
    }
    std::string_view rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// One property as read: a number, a text or binary value, or a user property's two.
struct Property {
    std::uint8_t id = 0;
    std::uint32_t number = 0;
    std::string_view text;
    std::string_view value;  // a user property's
};

bool is_text(std::string_view text) { return is_valid_utf8(text) && text.find('\0') == std::string_view::npos; }

// A value out of its range (MQTT 5.0 §3.2.2.3 and §3.3.2.3): flags are 0 or 1, limits never 0, a maximum
// QoS 0 or 1. We announce no topic alias maximum, so a broker may use none; our own PUBLISH may (`ours`).
bool in_range(const Property& p, bool ours) {
    switch (p.id) {
        case PAYLOAD_FORMAT:
        case RETAIN_AVAILABLE:
        case WILDCARD_AVAILABLE:
        case SUBSCRIPTION_IDS_AVAILABLE:
        case SHARED_AVAILABLE:
        case MAXIMUM_QOS: return p.number <= 1;
        case SUBSCRIPTION_ID:
        case RECEIVE_MAXIMUM:
        case MAXIMUM_PACKET_SIZE: return p.number != 0;
        case TOPIC_ALIAS: return ours && p.number != 0;
        default: return true;
    }
}

// Reads the property block at the front of `reader` for a packet of `type`, handing each property to
// `take` once it is checked.
template <typename Take>
Result<void, PacketFault> read_properties(Reader& reader, PacketType type, Take take, bool ours = false) {
    const auto fault = [type](PacketFault::Kind kind, std::uint8_t id = 0) {
        return unexpected(PacketFault{kind, type, id});
    };
    std::uint32_t length = 0;
    std::string_view block;
    if (!reader.vbi(length) || !reader.take(length, block)) return fault(PacketFault::Kind::PropertiesCut);
    Reader properties(block);
    std::uint64_t seen = 0;
    while (!properties.empty()) {
        Property p;
        std::uint32_t id = 0;
        if (!properties.vbi(id)) return fault(PacketFault::Kind::PropertiesCut);
        if (id >= DEFINITIONS.size() || DEFINITIONS[id].type == Type::None) {
            return fault(PacketFault::Kind::PropertyUnknown, static_cast<std::uint8_t>(id > 0xFF ? 0xFF : id));
        }
        p.id = static_cast<std::uint8_t>(id);
        const Definition& def = DEFINITIONS[id];
        if ((def.packets & (1u << static_cast<unsigned>(type))) == 0) {
            return fault(PacketFault::Kind::PropertyNotAllowed, p.id);
        }
        const bool repeatable = id == USER_PROPERTY || (id == SUBSCRIPTION_ID && type == PacketType::Publish);
        if (!repeatable && (seen & (std::uint64_t{1} << id)) != 0)
            return fault(PacketFault::Kind::PropertyRepeated, p.id);
        seen |= std::uint64_t{1} << id;
        bool read = false;
        switch (def.type) {
            case Type::Byte: {
                std::uint8_t value = 0;
                read = properties.byte(value);
                p.number = value;
                break;
            }
            case Type::U16: {
                std::uint16_t value = 0;
                read = properties.u16(value);
                p.number = value;
                break;
            }
            case Type::U32: read = properties.u32(p.number); break;
            case Type::Vbi: read = properties.vbi(p.number); break;
            case Type::Text:
            case Type::Binary: read = properties.field(p.text); break;
            case Type::Pair: read = properties.field(p.text) && properties.field(p.value); break;
            case Type::None: break;
        }
        if (!read) return fault(PacketFault::Kind::PropertiesCut);
        const bool text = def.type == Type::Text || def.type == Type::Pair;
        if (text && (!is_text(p.text) || !is_text(p.value))) return fault(PacketFault::Kind::PropertyNotUtf8, p.id);
        if (!in_range(p, ours)) return fault(PacketFault::Kind::PropertyBadValue, p.id);
        take(p);
    }
    return {};
}

// The reason codes each packet a broker sends may carry (MQTT 5.0 §2.4 and each packet's own list).
bool is_reason_code(PacketType type, std::uint8_t code) {
    static constexpr std::uint8_t connack[] = {0x00, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                                               0x8A, 0x8C, 0x90, 0x95, 0x97, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9F};
    static constexpr std::uint8_t puback[] = {0x00, 0x10, 0x80, 0x83, 0x87, 0x90, 0x91, 0x97, 0x99};
    static constexpr std::uint8_t pubrel[] = {0x00, 0x92};
    static constexpr std::uint8_t suback[] = {0x00, 0x01, 0x02, 0x80, 0x83, 0x87, 0x8F, 0x91, 0x97, 0x9E, 0xA1, 0xA2};
    static constexpr std::uint8_t unsuback[] = {0x00, 0x11, 0x80, 0x83, 0x87, 0x8F, 0x91};
    static constexpr std::uint8_t disconnect[] = {0x00, 0x80, 0x81, 0x82, 0x83, 0x87, 0x89, 0x8B, 0x8D, 0x8E,
                                                  0x8F, 0x90, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
                                                  0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2};
    const auto among = [code](const auto& codes) {
        for (const std::uint8_t one : codes) {
            if (one == code) return true;
        }
        return false;
    };
    switch (type) {
        case PacketType::ConnAck: return among(connack);
        case PacketType::PubAck:
        case PacketType::PubRec: return among(puback);
        case PacketType::PubRel:
        case PacketType::PubComp: return among(pubrel);
        case PacketType::SubAck: return among(suback);
        case PacketType::UnsubAck: return among(unsuback);
        case PacketType::Disconnect: return among(disconnect);
        default: return false;
    }
}

void clear(MessageProperties& p) {
    p.payload_format.reset();
    p.message_expiry_s.reset();
    p.content_type.reset();
    p.response_topic.reset();
    p.correlation_data.reset();
    p.user_properties.clear();
    p.subscription_ids.clear();
}

Unexpected<PacketFault> malformed(PacketType type, PacketFault::Kind kind, std::uint8_t value = 0) {
    return unexpected(PacketFault{kind, type, value});
}

// The properties every acknowledgement and DISCONNECT may carry, and the DISCONNECT's own.
auto common_properties(PacketV5& v5) {
    return [&v5](const Property& p) {
        if (p.id == REASON_STRING) v5.reason_string = p.text;
        if (p.id == SERVER_REFERENCE) v5.server_reference = p.text;
        if (p.id == SESSION_EXPIRY) v5.session_expiry_s = p.number;
    };
}

void take_broker_property(BrokerProperties& b, const Property& p) {
    switch (p.id) {
        case SESSION_EXPIRY: b.session_expiry_s = p.number; break;
        case ASSIGNED_CLIENT_ID: b.assigned_client_id = std::string(p.text); break;
        case SERVER_KEEP_ALIVE: b.server_keep_alive_s = static_cast<std::uint16_t>(p.number); break;
        case RESPONSE_INFO: b.response_information = std::string(p.text); break;
        case SERVER_REFERENCE: b.server_reference = std::string(p.text); break;
        case REASON_STRING: b.reason_string = std::string(p.text); break;
        case RECEIVE_MAXIMUM: b.receive_maximum = static_cast<std::uint16_t>(p.number); break;
        case TOPIC_ALIAS_MAXIMUM: b.topic_alias_maximum = static_cast<std::uint16_t>(p.number); break;
        case MAXIMUM_QOS: b.maximum_qos = static_cast<std::uint8_t>(p.number); break;
        case RETAIN_AVAILABLE: b.retain_available = p.number != 0; break;
        case USER_PROPERTY: b.user_properties.push_back({std::string(p.text), std::string(p.value)}); break;
        case MAXIMUM_PACKET_SIZE: b.maximum_packet_size = p.number; break;
        case WILDCARD_AVAILABLE: b.wildcard_subscription_available = p.number != 0; break;
        case SUBSCRIPTION_IDS_AVAILABLE: b.subscription_ids_available = p.number != 0; break;
        case SHARED_AVAILABLE: b.shared_subscription_available = p.number != 0; break;
        default: break;
    }
}

void take_message_property(MessageProperties& m, const Property& p) {
    switch (p.id) {
        case PAYLOAD_FORMAT: m.payload_format = static_cast<std::uint8_t>(p.number); break;
        case MESSAGE_EXPIRY: m.message_expiry_s = p.number; break;
        case CONTENT_TYPE: m.content_type = std::string(p.text); break;
        case RESPONSE_TOPIC: m.response_topic = std::string(p.text); break;
        case CORRELATION_DATA: m.correlation_data = std::string(p.text); break;
        case SUBSCRIPTION_ID: m.subscription_ids.push_back(p.number); break;
        case USER_PROPERTY: m.user_properties.push_back({std::string(p.text), std::string(p.value)}); break;
        default: break;
    }
}

// A 3.1.1 broker answers a CONNECT of level 5 in its own form, a return code without properties; the
// codes it can give mean what these MQTT 5 ones do.
std::uint8_t reason_of_return_code(std::uint8_t code) {
    static constexpr std::uint8_t reasons[] = {0x00, 0x84, 0x85, 0x88, 0x86, 0x87};
    return code < sizeof reasons ? reasons[code] : code;
}

Result<Packet, PacketFault> decode_connack(Packet packet, std::string_view body, PacketV5& v5) {
    v5.broker = BrokerProperties{};
    if (body.size() < 2 || (body[0] & 0xFE) != 0) return malformed(packet.type, PacketFault::Kind::WrongForm);
    packet.session_present = (body[0] & 0x01) != 0;
    const auto code = static_cast<std::uint8_t>(body[1]);
    if (body.size() == 2) {
        v5.reason_code = reason_of_return_code(code);
    } else {
        v5.reason_code = code;
        Reader reader(body.substr(2));
        ZARVO_TRY(read_properties(reader, packet.type, [&v5](const Property& p) {
            if (p.id == REASON_STRING) v5.reason_string = p.text;
            take_broker_property(v5.broker, p);
        }));
        if (!reader.empty()) return malformed(packet.type, PacketFault::Kind::WrongLength);
    }
    if (!is_reason_code(packet.type, v5.reason_code)) {
        return malformed(packet.type, PacketFault::Kind::BadReasonCode, v5.reason_code);
    }
    packet.return_code = v5.reason_code;
    return packet;
}

Result<Packet, PacketFault> decode_publish(Packet packet, std::string_view body, PacketV5& v5) {
    clear(v5.message);
    packet.qos = (packet.flags >> 1) & 0x03;
    if (packet.qos > 2) return malformed(packet.type, PacketFault::Kind::Qos3);
    Reader reader(body);
    if (!reader.field(packet.topic)) return malformed(packet.type, PacketFault::Kind::CutTopic);
    if (auto fault = topic_name_fault(packet.topic)) return malformed(packet.type, *fault);
    if (packet.qos > 0 && !reader.u16(packet.packet_id)) return malformed(packet.type, PacketFault::Kind::NoPacketId);
    ZARVO_TRY(read_properties(reader, packet.type, [&v5](const Property& p) { take_message_property(v5.message, p); }));
    packet.payload = reader.rest();
    return packet;
}

// What is left of an acknowledgement or a DISCONNECT: nothing (success), or a reason code, then properties.
Result<Packet, PacketFault> read_reason(Packet packet, Reader& reader, PacketV5& v5) {
    if (!reader.empty()) {
        (void)reader.byte(v5.reason_code);
        if (!reader.empty()) ZARVO_TRY(read_properties(reader, packet.type, common_properties(v5)));
        if (!reader.empty()) return malformed(packet.type, PacketFault::Kind::WrongLength);
    }
    if (!is_reason_code(packet.type, v5.reason_code)) {
        return malformed(packet.type, PacketFault::Kind::BadReasonCode, v5.reason_code);
    }
    return packet;
}

// PUBACK, PUBREC, PUBREL, PUBCOMP: a packet id alone means success; then a reason code, then properties.
Result<Packet, PacketFault> decode_ack(Packet packet, std::string_view body, PacketV5& v5) {
    Reader reader(body);
    if (!reader.u16(packet.packet_id)) return malformed(packet.type, PacketFault::Kind::WrongLength);
    return read_reason(packet, reader, v5);
}

// SUBACK and UNSUBACK: packet id, properties, one reason code per filter.
Result<Packet, PacketFault> decode_subscription_ack(Packet packet, std::string_view body, PacketV5& v5) {
    Reader reader(body);
    if (!reader.u16(packet.packet_id)) return malformed(packet.type, PacketFault::Kind::WrongLength);
    ZARVO_TRY(read_properties(reader, packet.type, common_properties(v5)));
    if (reader.empty()) return malformed(packet.type, PacketFault::Kind::WrongLength);
    for (const char code : reader.rest()) {
        if (!is_reason_code(packet.type, static_cast<std::uint8_t>(code))) {
            return malformed(packet.type, PacketFault::Kind::BadReasonCode, static_cast<std::uint8_t>(code));
        }
    }
    // One code per filter, in order; we send one filter per SUBSCRIBE.
    v5.reason_code = static_cast<std::uint8_t>(reader.rest()[0]);
    packet.return_code = v5.reason_code;
    return packet;
}

// Nothing means a normal disconnection; then a reason code, then properties.
Result<Packet, PacketFault> decode_disconnect(Packet packet, std::string_view body, PacketV5& v5) {
    Reader reader(body);
    return read_reason(packet, reader, v5);
}

Result<Packet, PacketFault> decode_body(Packet packet, std::string_view body, PacketV5& v5) {
    if (packet.type != PacketType::Publish && packet.flags != fixed_flags(packet.type)) {
        return malformed(packet.type, PacketFault::Kind::ReservedFlags);
    }
    switch (packet.type) {
        case PacketType::ConnAck: return decode_connack(packet, body, v5);
        case PacketType::Publish: return decode_publish(packet, body, v5);
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubRel:
        case PacketType::PubComp: return decode_ack(packet, body, v5);
        case PacketType::SubAck:
        case PacketType::UnsubAck: return decode_subscription_ack(packet, body, v5);
        case PacketType::Disconnect: return decode_disconnect(packet, body, v5);
        case PacketType::PingResp:
        case PacketType::PingReq:
            if (!body.empty()) return malformed(packet.type, PacketFault::Kind::WrongLength);
            return packet;
        default:
            // Packets only clients send; the exchange refuses them whole.
            return packet;
    }
}

}  // namespace

void encode_connect_v5(std::string& out, const Options& options) {
    put_fixed_header(out, first_byte(PacketType::Connect), connect_remaining_length(options));
    put_field(out, "MQTT");
    out += static_cast<char>(PROTOCOL_LEVEL_5);
    out += static_cast<char>(connect_flags(options));
    put_u16(out, options.keep_alive_s);
    put_block(out, [&](auto& w) { write_connect_properties(w, options); });
    put_field(out, options.client_id);
    if (options.will) {
        put_block(out, [&](auto& w) { write_will_properties(w, *options.will); });
        put_field(out, options.will->topic);
        put_field(out, options.will->message);
    }
    if (options.username) put_field(out, *options.username);
    if (options.password) put_field(out, *options.password);
}

std::uint64_t connect_packet_size_v5(const Options& options) { return whole_size(connect_remaining_length(options)); }

void encode_publish_v5(std::string& out, std::string_view topic, std::string_view payload, std::uint16_t packet_id,
                       std::uint8_t qos, bool retain, bool dup, const MessageProperties* properties,
                       std::uint16_t topic_alias) {
    constexpr std::uint8_t publish_dup = 0x08;
    const auto flags = static_cast<std::uint8_t>(qos << 1 | (retain ? 0x01 : 0) | (dup && qos > 0 ? publish_dup : 0));
    put_fixed_header(out, first_byte(PacketType::Publish, flags),
                     publish_remaining_length(topic.size(), payload.size(), qos, properties, topic_alias));
    put_field(out, topic);
    if (qos > 0) put_u16(out, packet_id);
    put_block(out, [&](auto& w) { write_publish_properties(w, properties, topic_alias); });
    out += payload;
}

std::uint64_t publish_packet_size_v5(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos,
                                     const MessageProperties* properties, std::uint16_t topic_alias) {
    return whole_size(publish_remaining_length(topic_size, payload_size, qos, properties, topic_alias));
}

void encode_subscribe_v5(std::string& out, std::string_view filter, std::uint16_t packet_id, std::uint8_t qos,
                         const SubscribeOptions& options) {
    put_fixed_header(out, first_byte(PacketType::Subscribe, fixed_flags(PacketType::Subscribe)),
                     subscribe_remaining_length(filter.size()));
    put_u16(out, packet_id);
    out += '\0';
    put_field(out, filter);
    out += static_cast<char>(qos | (options.no_local ? 0x04 : 0) | (options.retain_as_published ? 0x08 : 0) |
                             (options.retain_handling & 0x03) << 4);
}

std::uint64_t subscribe_packet_size_v5(std::size_t filter_size) {
    return whole_size(subscribe_remaining_length(filter_size));
}

void encode_disconnect_v5(std::string& out, std::uint8_t reason_code) {
    if (reason_code == 0) return encode_bare(out, PacketType::Disconnect);
    put_fixed_header(out, first_byte(PacketType::Disconnect), 1);
    out += static_cast<char>(reason_code);
}

Result<Packet, PacketFault> decode_packet_v5(std::string_view frame, const FrameHeader& header, PacketV5& v5) {
    const std::uint8_t type = header.first_byte >> 4;
    if (type == 15) return unexpected(PacketFault{PacketFault::Kind::AuthPacket, {}, type});
    if (type == 0) return unexpected(PacketFault{PacketFault::Kind::ReservedType, {}, type});
    Packet packet;
    packet.type = static_cast<PacketType>(type);
    packet.flags = header.first_byte & 0x0F;
    packet.size = header.size();
    packet.v5 = &v5;
    v5.reason_code = 0;
    v5.reason_string = {};
    v5.server_reference = {};
    v5.session_expiry_s.reset();
    return decode_body(packet, frame.substr(header.header_size), v5);
}

namespace {

// Skips a property block; false where it runs past the end.
bool skip_properties(Reader& reader) {
    std::uint32_t length = 0;
    std::string_view skipped;
    return reader.vbi(length) && reader.take(length, skipped);
}

// The fields of a CONNECT this client encoded; the password is skipped, never looked at.
void trace_connect(PacketTrace& trace, Reader reader) {
    std::string_view protocol;
    std::uint8_t level = 0, flags = 0;
    std::uint16_t keep_alive = 0;
    if (!reader.field(protocol) || !reader.byte(level) || !reader.byte(flags) || !reader.u16(keep_alive)) return;
    if (!skip_properties(reader) || !reader.field(trace.client_id)) return;
    trace.keep_alive_s = keep_alive;
    trace.clean_session = (flags & CONNECT_CLEAN) != 0;
    std::string_view skipped;
    if ((flags & CONNECT_WILL) != 0 && !(skip_properties(reader) && reader.field(skipped) && reader.field(skipped))) {
        return;
    }
    std::string_view username;
    if ((flags & CONNECT_USERNAME) != 0 && reader.field(username)) trace.username = username;
    trace.has_password = (flags & CONNECT_PASSWORD) != 0;
}

}  // namespace

PacketTrace trace_sent_v5(std::string_view frame, MessageProperties& properties) {
    PacketTrace trace;
    const auto header = read_frame_header(frame);
    if (!header || !*header) return trace;
    trace.type = static_cast<PacketType>((*header)->first_byte >> 4);
    trace.flags = (*header)->first_byte & 0x0F;
    trace.remaining_length = (*header)->remaining_length;
    Reader reader(frame.substr((*header)->header_size));
    switch (trace.type) {
        case PacketType::Connect: trace_connect(trace, reader); break;
        case PacketType::Publish: {
            trace.qos = (trace.flags >> 1) & 0x03;
            if (!reader.field(trace.topic)) break;
            if (trace.qos > 0) (void)reader.u16(trace.packet_id);
            clear(properties);
            // What we sent is well formed; the checks cost nothing here.
            const auto read = read_properties(
                reader, PacketType::Publish,
                [&](const Property& p) {
                    if (p.id == TOPIC_ALIAS) trace.topic_alias = static_cast<std::uint16_t>(p.number);
                    take_message_property(properties, p);
                },
                true);
            if (read && !properties.empty()) trace.properties = &properties;
            trace.payload_size = reader.rest().size();
            break;
        }
        case PacketType::Subscribe: {
            std::uint8_t options = 0;
            if (reader.u16(trace.packet_id) && skip_properties(reader) && reader.field(trace.topic) &&
                reader.byte(options)) {
                trace.qos = options & 0x03;
            }
            break;
        }
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubRel:
        case PacketType::PubComp:
        case PacketType::Unsubscribe: (void)reader.u16(trace.packet_id); break;
        case PacketType::Disconnect: (void)reader.byte(trace.reason_code); break;
        default: break;
    }
    return trace;
}

PacketTrace trace_received_v5(const Packet& packet, const FrameHeader& header) {
    PacketTrace trace = trace_received(packet, header);
    if (!packet.v5) return trace;
    const PacketV5& v5 = *packet.v5;
    trace.reason_code = v5.reason_code;
    trace.reason_string = v5.reason_string;
    if (packet.type == PacketType::Publish && !v5.message.empty()) trace.properties = &v5.message;
    if (packet.type == PacketType::ConnAck) trace.broker = &v5.broker;
    return trace;
}

}  // namespace zarvo::mqtt
