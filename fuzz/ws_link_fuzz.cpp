// Arbitrary bytes from a WebSocket server, from its answer to the upgrade on, against the link: read in
// arbitrary pieces, through a socket that takes arbitrary amounts (at times nothing), with the session's
// sends and reads interleaved as the input says, then the close. Whatever the server sends, every write the
// link offers the socket stays bounded (nothing owed piles up), what goes out is masked client frames with a
// control payload of at most 125 bytes, nothing after one close frame whose body a peer may send, the binary
// frames carry the session's bytes in order and no fewer than it was told were taken, and every fault renders
// as printable text. "@A" in the input stands for the right Sec-WebSocket-Accept.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "mqtt/connection_steps.h"
#include "mqtt/websocket_link.h"
#include "mqtt/ws_frame.h"
#include "sandbox/mqtt_text.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

// The largest write the link may offer: a data frame, the control frames under way and a close frame, and
// at the close the session's last bytes in a frame of their own.
constexpr std::size_t MAX_OFFER = 16 * 1024 + ws::MAX_HEADER_SIZE + 3 * (ws::MAX_HEADER_SIZE + ws::MAX_CONTROL_PAYLOAD);

struct Wire {
    std::string server;  // what the server sends
    std::size_t given = 0;
    bool ended = false;  // the end of the server's bytes was reported
    std::string_view cuts;
    std::size_t turn = 0;
    bool upgraded = false;
    std::string written;  // what the link wrote after the upgrade request
    std::string request;
    bool closed = false;

    std::size_t next_cut() {
        const std::size_t cut = cuts.empty() ? 255 : static_cast<std::uint8_t>(cuts[turn % cuts.size()]);
        ++turn;
        return cut;
    }
};

class ServerWire final : public Link {
public:
    explicit ServerWire(Wire& wire) : wire_(wire) {}

    Result<std::size_t, Error> send(std::string_view bytes, LinkPhase) override {
        FUZZ_EXPECT(!wire_.closed);
        if (!wire_.upgraded) {
            wire_.request.append(bytes);
            return bytes.size();
        }
        FUZZ_EXPECT(bytes.size() <= MAX_OFFER + allowance_);
        // A full socket now and then; otherwise some or all of the bytes.
        const std::size_t cut = wire_.next_cut();
        const std::size_t take = cut % 5 == 0 ? 0 : std::min(bytes.size(), cut * 64);
        wire_.written.append(bytes.substr(0, take));
        return take;
    }

    Result<std::size_t, Error> receive(char* buffer, std::size_t capacity, LinkPhase phase) override {
        if (!accepted_) substitute_accept();
        if (wire_.given == wire_.server.size()) {
            wire_.ended = true;
            return unexpected(Error{PeerClosed{phase}});
        }
        const std::size_t piece = std::min({capacity, wire_.server.size() - wire_.given, 1 + wire_.next_cut() * 16});
        std::memcpy(buffer, wire_.server.data() + wire_.given, piece);
        wire_.given += piece;
        return piece;
    }

    int fd() const override { return -1; }
    // Never a wait: the server's bytes are all there, and their end is reported by receive.
    bool has_buffered_input() const override { return !wire_.ended; }
    // The closing bytes may also hold the session's last bytes, in a frame of their own.
    void close(std::string_view last_bytes) override {
        FUZZ_EXPECT(!wire_.closed);
        allowance_ = last_bytes.size() + ws::MAX_HEADER_SIZE;
        (void)send(last_bytes, LinkPhase::AfterConnAck);
        wire_.closed = true;
    }

private:
    void substitute_accept() {
        accepted_ = true;
        const std::size_t at = wire_.request.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos) return;
        const auto accept = websocket_accept_for(wire_.request.substr(at + 19, 24));
        for (std::size_t hit; (hit = wire_.server.find("@A")) != std::string::npos;) {
            wire_.server.replace(hit, 2, *accept);
        }
    }

    Wire& wire_;
    bool accepted_ = false;
    std::size_t allowance_ = 0;  // the session's last bytes, at the close
};

void expect_printable(const Error& error) {
    for (const char c : mqtt_error_text(error)) FUZZ_EXPECT(static_cast<unsigned char>(c) >= 0x20);
}

// The client's frames in `written`: masked, final, of the client's opcodes, nothing after a close; the binary
// payloads, the last one perhaps cut short, appended to `data`.
void check_written(std::string_view written, std::string& data) {
    bool closed = false;
    while (!written.empty()) {
        FUZZ_EXPECT(!closed);
        if (written.size() < 2) return;
        const auto first = static_cast<std::uint8_t>(written[0]);
        const auto second = static_cast<std::uint8_t>(written[1]);
        FUZZ_EXPECT((first & 0xF0) == 0x80 && (second & 0x80) != 0);
        const std::uint8_t opcode = first & 0x0F;
        FUZZ_EXPECT(opcode == ws::BINARY || opcode == ws::PONG || opcode == ws::CLOSE);
        std::size_t length = second & 0x7F, header = 2;
        if (length >= 126) {
            const std::size_t extra = length == 126 ? 2 : 8;
            if (written.size() < 2 + extra) return;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<std::uint8_t>(written[2 + i]);
            header += extra;
        }
        if (written.size() < header + 4) return;
        const std::string_view mask = written.substr(header, 4);
        header += 4;
        std::string payload(written.substr(header, length));
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        if (opcode == ws::BINARY) data += payload;
        if (opcode != ws::BINARY) FUZZ_EXPECT(length <= ws::MAX_CONTROL_PAYLOAD);
        if (header + length > written.size()) return;
        if (opcode == ws::CLOSE) {
            FUZZ_EXPECT(ws::read_close(payload).has_value());
            closed = true;
        }
        written.remove_prefix(header + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = as_text(data, size);
    if (bytes.empty()) return 0;
    const std::size_t split = static_cast<std::uint8_t>(bytes[0]) % 16;
    Wire wire;
    wire.cuts = bytes.substr(1, std::min(split, bytes.size() - 1));
    wire.server = std::string(bytes.substr(1 + wire.cuts.size()));

    Options options;
    options.host = "127.0.0.1";
    options.port = 8083;
    options.websocket = WebSocketSettings{};
    // What a step observer is told of the answer is the server's own text (its accept key put right by the
    // wire), read while the step is told.
    bool answered = false;
    options.step_observer = [&](const ConnectionStep& step) {
        const auto* answer = std::get_if<UpgradeAnswered>(&step.what);
        if (!answer) return;
        answered = true;
        FUZZ_EXPECT(answer->status <= 999);
        FUZZ_EXPECT(wire.server.find(answer->reason) != std::string::npos);
        FUZZ_EXPECT(!answer->subprotocol || wire.server.find(*answer->subprotocol) != std::string::npos);
    };
    auto link = upgrade_to_websocket(std::make_unique<ServerWire>(wire), options,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (!link) {
        expect_printable(link.error());
        return 0;
    }
    FUZZ_EXPECT(answered);
    wire.upgraded = true;

    // The session's bytes: a counting pattern, sent in pieces of arbitrary size.
    std::string session(40000, '\0');
    for (std::size_t i = 0; i < session.size(); ++i) session[i] = static_cast<char>(i * 7 + i / 251);
    std::size_t taken = 0, offered = 0;
    char buffer[2048];
    for (int step = 0; step < 400; ++step) {
        const std::size_t cut = wire.next_cut();
        Result<std::size_t, Error> done = std::size_t{0};
        if (cut % 3 == 0) {
            // As the session does: a call starts with the bytes an earlier one left, and may add more.
            offered = std::max(offered, std::min(session.size(), taken + cut * 97));
            const std::size_t offer = offered - taken;
            done = (*link)->send(std::string_view(session).substr(taken, offer), LinkPhase::AfterConnAck);
            if (done) {
                FUZZ_EXPECT(*done <= offer);
                taken += *done;
            }
        } else {
            const std::size_t room = 1 + cut * 8 % sizeof buffer;
            done = (*link)->receive(buffer, room, LinkPhase::AfterConnAck);
            if (done) FUZZ_EXPECT(*done <= room);
        }
        if (!done) {
            expect_printable(done.error());
            break;
        }
    }
    (*link)->close(std::string_view(session).substr(taken));

    std::string carried;
    check_written(wire.written, carried);
    FUZZ_EXPECT(carried.size() >= taken);
    FUZZ_EXPECT(std::string_view(session).substr(0, carried.size()) == carried);
    return 0;
}
