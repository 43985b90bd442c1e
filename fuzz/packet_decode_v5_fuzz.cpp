// Arbitrary bytes from an MQTT 5 broker: a decoded packet's views lie inside its frame, every string it
// carries is UTF-8 without U+0000, its reason code is one the standard names, a PUBLISH's properties come
// back whole from what we encode of them, and every fault has printable words.
#include "base/utf8.h"
#include "fuzz_support.h"
#include "mqtt/packet.h"
#include "mqtt/topic_rules.h"
#include "sandbox/mqtt_text.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

const Codec codec(ProtocolLevel::V5);

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool is_text(std::string_view text) { return is_valid_utf8(text) && text.find('\0') == std::string_view::npos; }

bool texts(const std::optional<std::string>& field) { return !field || is_text(*field); }

bool texts(const std::vector<UserProperty>& users) {
    for (const UserProperty& user : users) {
        if (!is_text(user.key) || !is_text(user.value)) return false;
    }
    return true;
}

bool printable(std::string_view text) {
    for (const char c : text) {
        if (c < ' ' || c > '~') return false;
    }
    return true;
}

// Shown on a terminal, it holds no control character: C0, DEL, or C1 (U+0080 to U+009F).
bool without_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    }
    return is_valid_utf8(text);
}

// What a message received brings us, sent on as we would send it, reads back the same.
void check_round_trip(const Packet& packet, const PacketV5& v5) {
    MessageProperties sent = v5.message;
    sent.subscription_ids.clear();  // the broker's alone to send
    std::string again;
    codec.encode_publish(again, packet.topic, packet.payload, packet.packet_id, packet.qos, false, false, &sent);
    FUZZ_EXPECT(again.size() == codec.publish_packet_size(packet.topic.size(), packet.payload.size(), packet.qos, &sent));
    const auto header = read_frame_header(again);
    FUZZ_EXPECT(header && *header && (*header)->size() == again.size());
    PacketV5 read;
    const auto back = codec.decode(again, **header, read);
    FUZZ_EXPECT(back);
    FUZZ_EXPECT(back->topic == packet.topic && back->payload == packet.payload && back->packet_id == packet.packet_id);
    FUZZ_EXPECT(read.message == sent);
}

void check_packet(const Packet& packet, const PacketV5& v5, std::string_view frame) {
    const auto type = static_cast<int>(packet.type);
    FUZZ_EXPECT(type >= 1 && type <= 14);
    FUZZ_EXPECT(packet.size == frame.size());
    FUZZ_EXPECT(inside(packet.topic, frame) && inside(packet.payload, frame));
    FUZZ_EXPECT(inside(v5.reason_string, frame) && inside(v5.server_reference, frame));
    FUZZ_EXPECT(is_text(v5.reason_string) && is_text(v5.server_reference));
    switch (packet.type) {
        case PacketType::Publish: {
            FUZZ_EXPECT(packet.qos <= 2 && !packet.topic.empty() && is_text(packet.topic) && !has_wildcard(packet.topic));
            const MessageProperties& m = v5.message;
            FUZZ_EXPECT(texts(m.content_type) && texts(m.response_topic) && texts(m.user_properties));
            FUZZ_EXPECT(!m.payload_format || *m.payload_format <= 1);
            for (const std::uint32_t id : m.subscription_ids) FUZZ_EXPECT(id >= 1 && id <= 268435455);
            check_round_trip(packet, v5);
            break;
        }
        case PacketType::ConnAck: {
            const BrokerProperties& b = v5.broker;
            FUZZ_EXPECT(b.receive_maximum > 0 && b.maximum_qos <= 2);
            FUZZ_EXPECT(!b.maximum_packet_size || *b.maximum_packet_size > 0);
            FUZZ_EXPECT(texts(b.assigned_client_id) && texts(b.reason_string) && texts(b.user_properties));
            FUZZ_EXPECT(packet.return_code == 0 || packet.return_code >= REASON_FAILURE);
            break;
        }
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubRel:
        case PacketType::PubComp:
        case PacketType::SubAck:
        case PacketType::UnsubAck:
        case PacketType::Disconnect: FUZZ_EXPECT(!reason_code_name(v5.reason_code).empty()); break;
        default: break;
    }
    FUZZ_EXPECT(without_controls(reason_code_text(v5.reason_code, v5.reason_string)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes = as_text(data, size);
    // One decode result reused for the stream, as the session keeps one: nothing of a packet leaks into the next.
    PacketV5 v5;
    while (!bytes.empty()) {
        const auto header = read_frame_header(bytes);
        if (!header || !*header || (*header)->size() > bytes.size()) return 0;
        const std::string_view frame = bytes.substr(0, (*header)->size());
        if (const auto packet = codec.decode(frame, **header, v5)) {
            FUZZ_EXPECT(packet->v5 == &v5);
            check_packet(*packet, v5, frame);
        } else {
            const std::string text = packet_fault_text(packet.error());
            FUZZ_EXPECT(!text.empty() && printable(text));
        }
        bytes.remove_prefix(frame.size());
    }
    return 0;
}
