// The whole client session with fuzzer bytes as the broker, over a socket pair in one thread: the
// client is pull-driven, so the broker's bytes are written before each pull and the client's answers
// read after it; half the inputs acknowledge only once the caller is done with what it was handed.
// Whatever the broker sends, no QoS 2 message is handed on twice before its PUBREL, the
// client acknowledges only what it was sent, once for each, and the output it holds stays bounded.
//
// The input is a list of broker moves: well-formed packets built from the bytes that follow, or raw bytes
// after which only the bounds are checked (framing is then the broker's guess). Half the inputs play an
// MQTT 5 broker: its CONNACK sets limits, its acknowledgements may refuse, it may send a DISCONNECT; no packet
// the client sends after that CONNACK is larger than the broker's maximum packet size.
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "fuzz_support.h"
#include "mqtt/client.h"
#include "mqtt/client_testing.h"
#include "mqtt/packet.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

// The version the client speaks, as its session chooses it: set per input.
Codec codec;
using Clock = std::chrono::steady_clock;

// Output held for an unread link: the limit, a packet beyond it, and acknowledgements and pings.
constexpr std::size_t MOST_UNWRITTEN = OUTBOX_LIMIT + RECEIVE_BUFFER_SIZE + 64 * 1024;

class Input {
public:
    explicit Input(std::string_view bytes) : rest_(bytes) {}
    bool empty() const { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto value = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return value;
    }
    std::uint16_t id() { return static_cast<std::uint16_t>(byte() % 4 + 1); }  // few ids: more collisions
    std::string_view take(std::size_t count) {
        const auto part = rest_.substr(0, count);
        rest_.remove_prefix(part.size());
        return part;
    }

private:
    std::string_view rest_;
};

// What the broker asked of the client, and what it got back.
struct Ledger {
    std::uint32_t next_seq = 0;
    // By packet id: answers the client owes, and the seq of a QoS 2 message handed on and not released.
    std::map<std::uint16_t, int> pubacks_owed, pubrecs_owed, pubcomps_owed;
    std::map<std::uint16_t, std::uint32_t> open_qos2;
    std::map<std::uint32_t, std::uint16_t> qos2_by_seq;
    bool framed = true;  // no raw bytes sent: the client reads our packets as we built them
    // MQTT 5: the maximum packet size of the first CONNACK sent.
    std::optional<std::uint32_t> broker_limit;
    bool connack_sent = false;
};

// An MQTT 5 CONNACK accepting the connection, with limits from the input.
std::string connack_v5(Input& in, Ledger& ledger) {
    std::string properties;
    const std::uint8_t knobs = in.byte();
    if (knobs & 0x01) properties += std::string{'\x21', '\x00', static_cast<char>(in.byte() % 4 + 1)};
    if (knobs & 0x02) properties += std::string{'\x22', '\x00', static_cast<char>(in.byte() % 3)};
    if (knobs & 0x04) {
        const auto limit = static_cast<std::uint16_t>(32 + in.byte() * 8);
        properties += std::string{'\x27', '\x00', '\x00', static_cast<char>(limit >> 8), static_cast<char>(limit & 0xFF)};
        if (!ledger.connack_sent) ledger.broker_limit = limit;
    }
    if (knobs & 0x08) properties += std::string{'\x25', static_cast<char>(in.byte() % 2)};
    if (knobs & 0x10) properties += std::string{'\x24', static_cast<char>(in.byte() % 2)};
    if (knobs & 0x20) properties += std::string{'\x13', '\x00', static_cast<char>(in.byte() % 3)};
    ledger.connack_sent = true;
    const std::string body = std::string{'\x00', '\x00', static_cast<char>(properties.size())} + properties;
    return std::string{'\x20', static_cast<char>(body.size())} + body;
}

// An acknowledgement: under MQTT 5 now and then with a reason code, a refusal among them.
void append_ack(std::string& out, PacketType type, Input& in) {
    const std::uint16_t id = in.id();
    const std::uint8_t form = in.byte();
    if (!codec.v5() || form % 4 != 0) return codec.encode_ack(out, type, id);
    const bool publish_ack = type == PacketType::PubAck || type == PacketType::PubRec;
    const char code = publish_ack ? (form & 0x10 ? '\x87' : '\x10') : '\x92';
    out += std::string{static_cast<char>(static_cast<std::uint8_t>(type) << 4 | (type == PacketType::PubRel ? 2 : 0)),
                       '\x03', '\x00', static_cast<char>(id), code};
}

void append_publish(std::string& out, Input& in, Ledger& ledger) {
    const std::uint8_t qos = in.byte() % 3;
    const std::uint16_t id = in.id();
    const std::uint32_t seq = ledger.next_seq++;
    MessageProperties properties;
    if (codec.v5() && in.byte() % 2 == 1) properties.user_properties = {{"k", std::to_string(seq)}};
    codec.encode_publish(out, "t/x", std::to_string(seq), id, qos, false, false, &properties);
    if (qos == 1) ++ledger.pubacks_owed[id];
    if (qos == 2) {
        ++ledger.pubrecs_owed[id];
        ledger.qos2_by_seq[seq] = id;
    }
}

// One broker move appended to `out`, or a request from the client's side.
void broker_move(std::string& out, Input& in, Ledger& ledger, Client& client) {
    switch (in.byte() % 12) {
        case 0:
            if (codec.v5() && in.byte() % 8 != 0) {
                out += connack_v5(in, ledger);
                break;
            }
            out += std::string{'\x20', '\x02', '\x00', static_cast<char>(in.byte() % 8 == 0 ? 1 : 0)};
            ledger.connack_sent = true;
            break;
        case 1: append_publish(out, in, ledger); break;
        case 2: {
            const std::uint16_t id = in.id();
            codec.encode_ack(out, PacketType::PubRel, id);
            ++ledger.pubcomps_owed[id];
            ledger.open_qos2.erase(id);
            break;
        }
        case 3: append_ack(out, PacketType::PubAck, in); break;
        case 4: append_ack(out, PacketType::PubRec, in); break;
        case 5: append_ack(out, PacketType::PubComp, in); break;
        case 6: {
            const char code = static_cast<char>(in.byte() % 4 == 3 ? 0x80 : in.byte() % 3);
            if (codec.v5()) {
                out += std::string{'\x90', '\x04', '\x00', static_cast<char>(in.id()), '\x00', code};
            } else {
                out += std::string{'\x90', '\x03', '\x00', static_cast<char>(in.id()), code};
            }
            break;
        }
        case 7: codec.encode_bare(out, PacketType::PingResp); break;
        case 8: {
            out += in.take(in.byte() % 32);
            ledger.framed = false;
            break;
        }
        case 9: (void)client.queue_publish("p/q", std::string(in.byte(), 'm'), in.byte() % 3, in.byte() % 4 == 0); break;
        case 10: out += std::string{'\xe0', '\x01', '\x8e'}; break;
        default: break;  // a pull with nothing new
    }
}

// Reads what the client wrote and checks each acknowledgement against what it was owed.
void read_client(int fd, std::string& from_client, Ledger& ledger) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) from_client.append(buffer, got);
    for (;;) {
        const auto header = read_frame_header(from_client);
        FUZZ_EXPECT(header);  // the client frames what it sends
        if (!*header || (*header)->size() > from_client.size()) return;
        const auto type = static_cast<PacketType>((*header)->first_byte >> 4);
        if (ledger.framed && ledger.broker_limit && type != PacketType::Connect) {
            FUZZ_EXPECT((*header)->size() <= *ledger.broker_limit);
        }
        // Our own PUBLISH may carry a topic alias, which the decoder takes from no broker.
        if (type == PacketType::Publish) {
            from_client.erase(0, (*header)->size());
            continue;
        }
        PacketV5 v5;
        const auto packet = codec.decode(std::string_view(from_client).substr(0, (*header)->size()), **header, v5);
        FUZZ_EXPECT(packet);
        if (ledger.framed) {
            const auto pay = [&](std::map<std::uint16_t, int>& owed) {
                FUZZ_EXPECT(owed[packet->packet_id] > 0);  // never an acknowledgement of nothing, or twice
                --owed[packet->packet_id];
            };
            if (packet->type == PacketType::PubAck) pay(ledger.pubacks_owed);
            if (packet->type == PacketType::PubRec) pay(ledger.pubrecs_owed);
            if (packet->type == PacketType::PubComp) pay(ledger.pubcomps_owed);
        }
        from_client.erase(0, (*header)->size());
    }
}

// A QoS 2 message handed on while the same id is still open is a second delivery.
void check_message(const Message& message, Ledger& ledger) {
    if (!ledger.framed || message.qos != 2 || message.topic != "t/x") return;
    const auto seq = static_cast<std::uint32_t>(std::stoul(std::string(message.payload)));
    const std::uint16_t id = ledger.qos2_by_seq.at(seq);
    FUZZ_EXPECT(!ledger.open_qos2.contains(id));
    ledger.open_qos2[id] = seq;
}

// Pulls what the broker's bytes so far give, without waiting: a pull may read without handling what it
// read, so two in a row must find nothing. True once the connection has ended.
bool pull_ready_events(Client& client, Ledger& ledger, bool when_done) {
    int idle = 0;
    for (int pulls = 0; pulls < 64 && idle < 2; ++pulls) {
        const Event event = client.next_event(Clock::now());
        FUZZ_EXPECT(client.unwritten_bytes() <= MOST_UNWRITTEN);
        if (const auto* message = std::get_if<Message>(&event)) {
            FUZZ_EXPECT(codec.v5() || !message->properties);
            check_message(*message, ledger);
        }
        if (std::holds_alternative<ConnectionLost>(event) || std::holds_alternative<Ended>(event)) return true;
        idle = std::holds_alternative<TimedOut>(event) ? idle + 1 : 0;
    }
    // A caller that acknowledges once it has written: done with all it was handed.
    if (when_done) client.messages_done();
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    UniqueFd broker(pair[1]);
    UniqueFd client_end(pair[0]);
    const LinkOpener over_pair = [&client_end](const Options&) -> Result<OpenedLink, Error> {
        return OpenedLink{make_socket_link(std::move(client_end)), Clock::now() + std::chrono::hours(1)};
    };
    // Half the inputs, by their length, speak MQTT 5.
    const bool v5 = size % 4 >= 2;
    codec = Codec(v5 ? ProtocolLevel::V5 : ProtocolLevel::V3_1_1);
    Options options;
    options.protocol_version = v5 ? ProtocolVersion::V5 : ProtocolVersion::V3_1_1;
    options.client_id = "fuzz";
    options.max_packet_size = 4096;
    auto client = ClientTesting::create(options, REQUEST_QUEUE_CAPACITY, over_pair);
    FUZZ_EXPECT(client);
    FUZZ_EXPECT(client->queue_subscribe("t/#", 2));
    // Half the inputs, by their length, acknowledge only when the caller says it is done.
    const bool when_done = size % 2 == 1;
    if (when_done) client->acknowledge_when_done();

    Input in(as_text(data, size));
    Ledger ledger;
    std::string from_client;
    bool ended = false;
    while (!in.empty() && !ended) {
        std::string move;
        broker_move(move, in, ledger, *client);
        // The input is at most a few KiB: the socket pair takes it whole.
        FUZZ_EXPECT(::send(broker.get(), move.data(), move.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(move.size()));
        ended = pull_ready_events(*client, ledger, when_done);
        read_client(broker.get(), from_client, ledger);
    }
    if (!ended) ended = pull_ready_events(*client, ledger, when_done);
    // Held acknowledgements go out with the DISCONNECT.
    client->request_disconnect();
    read_client(broker.get(), from_client, ledger);
    // A connection that ended well answered everything it was sent, each once.
    if (ledger.framed && !ended) {
        for (const auto* owed : {&ledger.pubacks_owed, &ledger.pubrecs_owed, &ledger.pubcomps_owed}) {
            for (const auto& [id, count] : *owed) FUZZ_EXPECT(count == 0);
        }
    }
    return 0;
}
