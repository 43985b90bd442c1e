// Arbitrary bytes from a broker: framing never reads past what arrived, a decoded packet's fields lie
// inside its frame and account for all of it, a decoded topic is a topic name, a SUBACK's code is known, what we can
// encode comes back byte for byte, and the rendering used in error texts quotes nothing of the packet.
#include "fuzz_support.h"
#include "mqtt/packet.h"
#include "mqtt/topic_rules.h"
#include "base/utf8.h"
#include "sandbox/mqtt_text.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

// The version the client speaks, as its session chooses it.
const Codec codec;

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_packet(const Packet& packet, std::string_view frame, const FrameHeader& header) {
    const auto type = static_cast<int>(packet.type);
    FUZZ_EXPECT(type >= 1 && type <= 14);
    FUZZ_EXPECT(packet.size == frame.size());
    FUZZ_EXPECT(inside(packet.topic, frame) && inside(packet.payload, frame));
    for (const char c : describe_packet(packet.type, packet.packet_id, packet.size)) FUZZ_EXPECT(c >= ' ' && c <= '~');

    std::string again;
    switch (packet.type) {
        case PacketType::Publish:
            FUZZ_EXPECT(packet.qos <= 2);
            FUZZ_EXPECT(!packet.topic.empty() && is_valid_utf8(packet.topic) &&
                        packet.topic.find('\0') == std::string_view::npos && !has_wildcard(packet.topic));
            FUZZ_EXPECT(2 + packet.topic.size() + (packet.qos > 0 ? 2 : 0) + packet.payload.size() ==
                        header.remaining_length);
            if (packet.flags != 0x2) return;  // only QoS 1 without dup or retain is what we send
            codec.encode_publish(again, packet.topic, packet.payload, packet.packet_id);
            break;
        case PacketType::PubAck:
        case PacketType::PubRec:
        case PacketType::PubComp:
            FUZZ_EXPECT(header.remaining_length == 2);
            codec.encode_ack(again, packet.type, packet.packet_id);
            break;
        case PacketType::PingResp: codec.encode_bare(again, packet.type); break;
        case PacketType::SubAck: FUZZ_EXPECT(packet.return_code <= 2 || packet.return_code == SUBACK_REFUSED); return;
        default: return;
    }
    // Encoders always write the shortest length form; a longer one on the wire cannot come back.
    if (header.header_size == again.size() - header.remaining_length) FUZZ_EXPECT(again == frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes = as_text(data, size);
    // A stream of packets, framed one after another as the client reads them.
    while (!bytes.empty()) {
        const auto header = read_frame_header(bytes);
        if (!header) {
            FUZZ_EXPECT(bytes.size() >= 5);
            return 0;
        }
        if (!*header) {
            FUZZ_EXPECT(bytes.size() < 5);
            return 0;
        }
        const FrameHeader& frame_header = **header;
        FUZZ_EXPECT(frame_header.header_size >= 2 && frame_header.header_size <= 5);
        FUZZ_EXPECT(frame_header.remaining_length <= 268435455);
        if (frame_header.size() > bytes.size()) return 0;
        const std::string_view frame = bytes.substr(0, frame_header.size());
        PacketV5 unused;  // 3.1.1 fills none of it
        if (const auto packet = codec.decode(frame, frame_header, unused)) {
            check_packet(*packet, frame, frame_header);
        } else {
            FUZZ_EXPECT(!packet_fault_text(packet.error()).empty());
        }
        bytes.remove_prefix(frame.size());
    }
    return 0;
}
