// MQTT over a WebSocket: the upgrade and the framing against a scripted WebSocket peer, and an unverified
// listener in front of mosquitto.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/websocket_link.h"
#include "manual_clock.h"
#include "scripted_peer.h"
#include "tls_fixture.h"
#include "ws_fixture.h"

using namespace zarvo;

namespace {

namespace mqtt = zarvo::mqtt;
namespace ws = zarvo::mqtt::ws;
using Clock = std::chrono::steady_clock;

// The sandbox broker's packet limit, as the program sets it.
constexpr std::size_t PACKET_LIMIT = 10240;

mqtt::Error ws_failed(const ws::Fault& fault) { return mqtt::Error{mqtt::WebSocketFailed{fault}}; }

// The error the connection ends with; nothing when it ends otherwise. `messages` counts the messages before it.
std::optional<mqtt::Error> loss(mqtt::Client& client, int* messages = nullptr) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        const mqtt::Event event = client.next_event(deadline);
        if (messages && std::holds_alternative<mqtt::Message>(event)) ++*messages;
        if (const auto* lost = std::get_if<mqtt::ConnectionLost>(&event)) return lost->error;
        if (std::holds_alternative<mqtt::Ended>(event) || std::holds_alternative<mqtt::TimedOut>(event)) break;
    }
    return std::nullopt;
}

// The example of RFC 6455, section 1.3: the scripted peers below answer with this function, so it is checked
// against a known answer once.
TEST(WebSocketUpgrade, AcceptKeyOfTheProtocolsExample) {
    EXPECT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketUpgrade, RefusedAnswersEndTheConnectionWithoutAConnect) {
    struct Case {
        std::function<std::string(const std::string& key)> answer;
        mqtt::Error error;
    };
    const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::vector<Case> cases = {
        {[](const std::string&) { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; },
         ws_failed(ws::UpgradeRefused{404, "Not Found"})},
        {[&](const std::string&) { return upgrade + "Sec-WebSocket-Protocol: mqtt\r\n\r\n"; },
         ws_failed(ws::AcceptMissing{})},
        {[&](const std::string&) {
             return upgrade + "Sec-WebSocket-Accept: " + accept_for("AAAAAAAAAAAAAAAAAAAAAA==") +
                    "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
         },
         ws_failed(ws::AcceptWrong{})},
        {[&](const std::string& key) { return upgrade + "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n"; },
         ws_failed(ws::SubprotocolMissing{})},
        {[&](const std::string& key) {
             return upgrade + "Sec-WebSocket-Accept: " + accept_for(key) + "\r\nSec-WebSocket-Protocol: mqttv5\r\n\r\n";
         },
         ws_failed(ws::SubprotocolWrong{"mqttv5"})},
        {[](const std::string&) { return "HTTP/1.1 200 OK\r\n\r\n"; }, ws_failed(ws::UpgradeRefused{200, "OK"})},
        {[](const std::string&) { return "SSH-2.0-OpenSSH\r\n\r\n"; }, ws_failed(ws::AnswerNotHttp{})},
        {[](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\n\r\n"; }, ws_failed(ws::NotUpgraded{})},
        {[](const std::string&) { return "HTTP/1.1 " + std::string(9000, 'x'); }, ws_failed(ws::AnswerTooLong{8192})},
        // Of two answers to the key or to the subprotocol, neither is taken: not the last, not the right one.
        {[&](const std::string& key) {
             return upgrade + "Sec-WebSocket-Accept: " + accept_for("AAAAAAAAAAAAAAAAAAAAAA==") +
                    "\r\nsec-websocket-accept: " + accept_for(key) + "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
         },
         ws_failed(ws::HeaderRepeated{"Sec-WebSocket-Accept"})},
        {[&](const std::string& key) {
             return upgrade + "Sec-WebSocket-Accept: " + accept_for(key) + "\r\nSec-WebSocket-Accept: " +
                    accept_for(key) + "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
         },
         ws_failed(ws::HeaderRepeated{"Sec-WebSocket-Accept"})},
        {[&](const std::string& key) {
             return upgrade + "Sec-WebSocket-Accept: " + accept_for(key) +
                    "\r\nSec-WebSocket-Protocol: mqttv5\r\nSEC-WEBSOCKET-PROTOCOL: mqtt\r\n\r\n";
         },
         ws_failed(ws::HeaderRepeated{"Sec-WebSocket-Protocol"})},
    };
    for (const Case& c : cases) {
        std::string request, after;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                request = read_request(link);
                link.send(c.answer(header_value(request, "Sec-WebSocket-Key")));
                after = receive_bytes(link, 1 << 20);
            });
            auto client = mqtt::Client::create(ws_options(peer.port()));
            ASSERT_TRUE(client);
            EXPECT_EQ(loss(*client), c.error);
        }
        EXPECT_EQ(request.rfind("GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << request;
        EXPECT_EQ(header_value(request, "Sec-WebSocket-Protocol"), "mqtt");
        EXPECT_EQ(header_value(request, "Sec-WebSocket-Version"), "13");
        EXPECT_EQ(header_value(request, "Sec-WebSocket-Key").size(), 24u);
        EXPECT_EQ(after, "") << c.error.index();
    }
}

// A server that takes the request and then says nothing, or is cut off mid-answer: the connect deadline and
// the ordinary texts, and still no CONNECT.
TEST(WebSocketUpgrade, SilentOrCutServersEndWithinTheDeadline) {
    for (const bool cut : {false, true}) {
        std::string after;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                read_request(link);
                if (cut) {
                    link.send("HTTP/1.1 101 Switching");
                    ::shutdown(link.fd(), SHUT_WR);
                }
                after = receive_bytes(link, 1 << 20);
            });
            // Time runs while the client waits with nothing to do.
            const auto clock = std::make_shared<ManualClock>();
            const RunningTime time(*clock, 10ms);
            mqtt::Options options = ws_options(peer.port());
            options.connect_timeout = 500ms;
            options.time_source = clock;
            auto client = mqtt::Client::create(options);
            ASSERT_TRUE(client);
            const auto start = clock->now();
            EXPECT_EQ(loss(*client), cut ? mqtt::Error{mqtt::PeerClosed{mqtt::LinkPhase::BeforeConnAck}}
                                         : mqtt::Error{mqtt::ConnectTimedOut{}});
            EXPECT_LT(clock->now() - start, 2s);
        }
        EXPECT_EQ(after, "");
    }
}

TEST(WebSocketFraming, PacketsAcrossFramesPingsAndTheServersClose) {
    std::optional<ClientFrame> pong, close_answer;
    const std::string publish_a("\x30\x04\x00\x01" "a1", 6);
    const std::string publish_b("\x30\x05\x00\x01" "b22", 7);
    {
        ScriptedPeer peer([&](PeerLink& link) {
            upgrade_and_take_connect(link);
            // The CONNACK in two fragments with a ping between them, then two packets in one frame and one
            // packet across two frames of a second message.
            link.send(frame(0x02, std::string("\x20\x02", 2)) + frame(0x89, "hi") + frame(0x80, std::string(2, '\0')));
            pong = read_frame(link);
            link.send(frame(0x82, publish_a + publish_b) + frame(0x02, publish_a.substr(0, 3)) +
                      frame(0x80, publish_a.substr(3)));
            link.send(frame(0x88, "\x03\xe9"));
            close_answer = read_frame(link);
        });
        auto client = mqtt::Client::create(ws_options(peer.port()));
        ASSERT_TRUE(client);
        const auto deadline = Clock::now() + 10s;
        EXPECT_TRUE(std::holds_alternative<mqtt::Connected>(client->next_event(deadline)));
        std::vector<std::string> payloads;
        for (int i = 0; i < 3; ++i) {
            const mqtt::Event event = client->next_event(deadline);
            const auto* message = std::get_if<mqtt::Message>(&event);
            ASSERT_TRUE(message) << i;
            payloads.push_back(std::string(message->topic) + "=" + std::string(message->payload));
        }
        EXPECT_EQ(payloads, (std::vector<std::string>{"a=1", "b=22", "a=1"}));
        EXPECT_EQ(loss(*client), ws_failed(ws::ServerClosed{1001, ""}));
    }
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_TRUE(pong->masked);
    EXPECT_EQ(pong->payload, "hi");
    ASSERT_TRUE(close_answer);
    EXPECT_EQ(close_answer->first, 0x88);
    EXPECT_TRUE(close_answer->masked);
    EXPECT_EQ(close_answer->payload, "\x03\xe9");
}

// Each fault ends the connection with its text, after a close frame that names it (RFC 6455, 7.4.1: 1002 a
// protocol error, 1003 data of a kind not taken, 1007 text that is not UTF-8); a server's valid close is
// answered with its own code, an invalid one with 1002 or 1007, never with the codes that may not be sent.
TEST(WebSocketFraming, RefusesFramesAServerMustNotSend) {
    const std::string protocol_error("\x03\xea", 2), unaccepted("\x03\xeb", 2), not_utf8("\x03\xef", 2);
    const auto code = [](unsigned value) {
        return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    };
    struct Case {
        std::string bytes;
        mqtt::Error error;
        std::string close_payload;
        int messages = 0;  // delivered before the connection ends
    };
    std::vector<Case> cases = {
        {frame(0x81, "x"), ws_failed(ws::TextFrame{}), unaccepted},
        {frame(0x83, ""), ws_failed(ws::UnknownOpcode{3}), protocol_error},
        {frame(0x8B, ""), ws_failed(ws::UnknownOpcode{11}), protocol_error},
        {std::string("\x82\x81\x01\x02\x03\x04\x31", 7), ws_failed(ws::MaskedFrame{}), protocol_error},
        {frame(0xC2, ""), ws_failed(ws::ReservedBits{}), protocol_error},
        {frame(0x89, std::string(126, 'p')), ws_failed(ws::ControlTooLong{126}), protocol_error},
        {frame(0x09, ""), ws_failed(ws::ControlFragmented{}), protocol_error},
        {frame(0x80, ""), ws_failed(ws::UnexpectedContinuation{}), protocol_error},
        {frame(0x02, "") + frame(0x82, ""), ws_failed(ws::MessageUnfinished{}), protocol_error},
        // A 64-bit length keeps its top bit 0: refused from the header alone, a protocol error.
        {std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10),
         ws_failed(ws::LengthOutOfRange{18446744073709551615u, 9223372036854775807u}), protocol_error},
        {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10),
         ws_failed(ws::LengthOutOfRange{9223372036854775808u, 9223372036854775807u}), protocol_error},
        // A QoS 1 packet the session still takes in before the fault in the same read: its acknowledgement
        // does not follow the close frame.
        {frame(0x82, std::string("\x32\x06\x00\x01"
                                 "a\x00\x07"
                                 "1",
                                 8)) +
             frame(0xC2, ""),
         ws_failed(ws::ReservedBits{}), protocol_error, 1},
        {frame(0x88, ""), ws_failed(ws::ServerClosed{}), ""},
        {frame(0x88,
               "\x03\xe8"
               "bye\x1b[2J"),
         ws_failed(ws::ServerClosed{1000, "bye\x1b[2J"}), std::string("\x03\xe8", 2)},
        {frame(0x88, code(1014)), ws_failed(ws::ServerClosed{1014, ""}), code(1014)},
        {frame(0x88, code(3000) + "\xc3\xa9t\xc3\xa9"), ws_failed(ws::ServerClosed{3000, "\xc3\xa9t\xc3\xa9"}),
         code(3000)},
        {frame(0x88, code(4999)), ws_failed(ws::ServerClosed{4999, ""}), code(4999)},
        {frame(0x88, "\x03"), ws_failed(ws::CloseTooShort{}), protocol_error},
        {frame(0x88, code(1000) + "\xff"), ws_failed(ws::CloseReasonNotUtf8{1000}), not_utf8},
        {frame(0x88, code(1000) + "\xed\xa0\x80"), ws_failed(ws::CloseReasonNotUtf8{1000}), not_utf8},
    };
    for (const unsigned invalid : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2999u, 5000u, 65535u}) {
        cases.push_back({frame(0x88, code(invalid) + "x"),
                         ws_failed(ws::CloseCodeInvalid{static_cast<std::uint16_t>(invalid)}), protocol_error});
    }
    for (const Case& c : cases) {
        std::vector<ClientFrame> after;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                upgrade_and_take_connect(link);
                link.send(frame(0x82, std::string("\x20\x02\x00\x00", 4)) + c.bytes);
                while (auto got = read_frame(link)) after.push_back(*got);
            });
            auto client = mqtt::Client::create(ws_options(peer.port()));
            ASSERT_TRUE(client);
            int messages = 0;
            SCOPED_TRACE(c.bytes.size());
            EXPECT_EQ(loss(*client, &messages), c.error);
            EXPECT_EQ(messages, c.messages);
        }
        SCOPED_TRACE(c.bytes.size());
        // Nothing after the close frame, and the close frame once.
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().first, 0x88);
        EXPECT_TRUE(after.back().masked);
        EXPECT_EQ(after.back().payload, c.close_payload);
        for (std::size_t i = 0; i + 1 < after.size(); ++i) EXPECT_NE(after[i].first, 0x88);
    }
}

// A QoS 0 PUBLISH to the one-letter topic `topic` with `size` bytes of `fill`.
std::string publish_packet(char topic, std::size_t size, char fill) {
    std::string packet(1, '\x30');
    for (std::size_t remaining = 3 + size;;) {
        const auto byte = static_cast<char>(remaining % 128);
        remaining /= 128;
        packet += remaining > 0 ? static_cast<char>(byte | 0x80) : byte;
        if (remaining == 0) break;
    }
    return packet + std::string("\x00\x01", 2) + topic + std::string(size, fill);
}

// MQTT packets ride in frames however the server cuts its stream: many in one frame, one across frames and
// messages, a cut inside the length field, frames far longer than the packet limit. The limit is the
// session's, per packet.
TEST(WebSocketFraming, PacketsRideInFramesOfAnySize) {
    struct Expected {
        char fill;
        std::size_t size;
    };
    std::vector<Expected> expected;
    std::string stream_frames;
    const auto packets = [&](int count, std::size_t size, char fill) {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            bytes += publish_packet('t', size, fill);
            expected.push_back({fill, size});
        }
        return bytes;
    };
    // Two packets of 6,000 bytes in one frame, and 200 small ones in 13.8 KB.
    stream_frames += frame(0x82, packets(2, 6000, 'a'));
    stream_frames += frame(0x82, packets(200, 64, 'b'));
    // The second length byte in a message of its own, then in a fragment of its own.
    const std::string across = packets(1, 3000, 'c');
    stream_frames += frame(0x82, across.substr(0, 2)) + frame(0x82, across.substr(2));
    const std::string fragmented = packets(1, 3000, 'd');
    stream_frames += frame(0x02, fragmented.substr(0, 2)) + frame(0x00, fragmented.substr(2, 1)) +
                     frame(0x80, fragmented.substr(3));
    // A megabyte in one frame (the 64-bit length), its last packet ending in the next one.
    const std::string large = packets(101, 10000, 'e');
    stream_frames += frame(0x82, large.substr(0, 1'000'000)) + frame(0x82, large.substr(1'000'000));
    // Then a packet over the limit, inside a frame that is not.
    const std::string oversized = publish_packet('t', 10300, 'f');
    stream_frames += frame(0x82, publish_packet('t', 1, 'g') + oversized.substr(0, 100));
    expected.push_back({'g', 1});
    {
        ScriptedPeer peer([&](PeerLink& link) {
            upgrade_and_take_connect(link);
            link.send(frame(0x82, CONNACK_OK) + stream_frames);
            receive_bytes(link, 1 << 20);
        });
        auto client = mqtt::Client::create(ws_options(peer.port()));
        ASSERT_TRUE(client);
        const auto deadline = Clock::now() + 20s;
        ASSERT_TRUE(std::holds_alternative<mqtt::Connected>(client->next_event(deadline)));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const mqtt::Event event = client->next_event(deadline);
            const auto* message = std::get_if<mqtt::Message>(&event);
            ASSERT_TRUE(message) << "message " << i << ": "
                                 << (std::holds_alternative<mqtt::ConnectionLost>(event)
                                         ? "connection lost, error kind " +
                                               std::to_string(std::get<mqtt::ConnectionLost>(event).error.index())
                                         : std::string("another event"));
            EXPECT_EQ(message->topic, "t");
            ASSERT_EQ(message->payload, std::string(expected[i].size, expected[i].fill)) << i;
        }
        EXPECT_EQ(loss(*client), (mqtt::Error{mqtt::ReceiveOversize{oversized.size(), PACKET_LIMIT}}));
    }
}

// The server's side of a link whose bytes come in pieces of `piece` bytes: the answer to the upgrade, then
// `frames`; nothing more is ready once they are all given.
class ServerInPieces final : public mqtt::Link {
public:
    ServerInPieces(std::string frames, std::size_t piece) : frames_(std::move(frames)), piece_(piece) {}

    Result<std::size_t, mqtt::Error> send(std::string_view bytes, mqtt::LinkPhase) override {
        if (pending_.empty() && given_ == 0) {
            pending_ = good_answer(header_value(std::string(bytes), "Sec-WebSocket-Key")) + frames_;
        } else {
            written_.append(bytes);
        }
        return bytes.size();
    }
    Result<std::size_t, mqtt::Error> receive(char* buffer, std::size_t capacity, mqtt::LinkPhase) override {
        const std::size_t size = std::min({capacity, piece_, pending_.size() - given_});
        std::memcpy(buffer, pending_.data() + given_, size);
        given_ += size;
        return size;
    }
    int fd() const override { return -1; }
    bool has_buffered_input() const override { return given_ < pending_.size(); }
    void close(std::string_view) override {}

    bool all_given() const { return !pending_.empty() && given_ == pending_.size(); }
    const std::string& written() const { return written_; }

private:
    std::string frames_;
    std::size_t piece_;
    std::string pending_;
    std::size_t given_ = 0;
    std::string written_;
};

// The link unframes in the session's own buffer. Whatever room that has left, down to one byte, and in
// whatever pieces the bytes come, the payload arrives whole and in order, and the pings between the frames
// are answered.
TEST(WebSocketFraming, ThePayloadArrivesWholeInAnyRoomLeftAndFromAnyPieces) {
    std::string payload;
    std::string frames;
    const auto data = [&](std::uint8_t first, std::size_t size, char fill) {
        const std::string bytes(size, fill);
        payload += bytes;
        frames += frame(first, bytes);
    };
    data(0x82, 0, 'a');
    data(0x82, 1, 'b');
    frames += frame(0x89, std::string(125, 'p'));
    data(0x82, 125, 'c');
    data(0x82, 126, 'd');  // the 16-bit length
    data(0x02, 300, 'e');  // a message in three fragments, a ping among them
    frames += frame(0x89, "q");
    data(0x00, 2, 'f');
    data(0x80, 70000, 'g');  // the 64-bit length
    for (const std::size_t piece : {1u, 7u, 130u, 100000u}) {
        for (const std::size_t most_room : {1u, 3u, 50u, 70000u}) {
            auto inner = std::make_unique<ServerInPieces>(frames, piece);
            ServerInPieces& server = *inner;
            mqtt::Options options = ws_options(80);
            auto link = mqtt::upgrade_to_websocket(std::move(inner), options, Clock::now() + 10s);
            ASSERT_TRUE(link) << link.error().index();
            std::string got;
            std::vector<char> buffer(most_room);
            for (std::size_t turn = 0; got.size() < payload.size() && turn < 1'000'000; ++turn) {
                const std::size_t room = 1 + turn * 13 % most_room;
                const auto produced = (*link)->receive(buffer.data(), room, mqtt::LinkPhase::AfterConnAck);
                ASSERT_TRUE(produced) << produced.error().index();
                ASSERT_LE(*produced, room);
                got.append(buffer.data(), *produced);
                if (*produced == 0 && server.all_given() && !(*link)->has_buffered_input()) break;
            }
            EXPECT_TRUE(got == payload) << "pieces of " << piece << ", room up to " << most_room << ": " << got.size()
                                        << " of " << payload.size() << " bytes";
            EXPECT_FALSE((*link)->has_buffered_input());
            // The pong for the latest ping of a read: at least one went out, masked.
            EXPECT_NE(server.written().find('\x8a'), std::string::npos);
        }
    }
}

// A server that floods pings and does not read: the client answers the latest ping of each read instead of
// queueing a pong for every one, and once the server reads again the end of the run still gets out: the
// DISCONNECT and the close frame, each with a mask key of its own. Without the flood, the same end.
TEST(WebSocketFraming, APingFloodOwesOnePongAndTheEndStillGetsOut) {
    for (const std::size_t pings : {std::size_t{0}, std::size_t{2} << 20}) {
        std::atomic<bool> flooded = false;
        std::vector<ClientFrame> after;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                upgrade_and_take_connect(link);
                link.send(frame(0x82, CONNACK_OK));
                std::string burst;
                for (int i = 0; i < 32768; ++i) burst += frame(0x89, "");
                for (std::size_t sent = 0; sent < pings; sent += 32768) link.send(burst);
                flooded = true;
                while (auto got = read_frame(link)) after.push_back(*got);
            });
            // Time runs only while the client has nothing to do: its waits end once it has taken all that came.
            const auto clock = std::make_shared<ManualClock>();
            const RunningTime time(*clock, 10ms);
            mqtt::Options options = ws_options(peer.port());
            options.time_source = clock;
            auto client = mqtt::Client::create(options);
            ASSERT_TRUE(client);
            const auto deadline = clock->now() + 20s;
            ASSERT_TRUE(std::holds_alternative<mqtt::Connected>(client->next_event(deadline)));
            while (!flooded && clock->now() < deadline) {
                ASSERT_TRUE(std::holds_alternative<mqtt::TimedOut>(client->next_event(clock->now() + 50ms)));
            }
            EXPECT_TRUE(std::holds_alternative<mqtt::TimedOut>(client->next_event(clock->now() + 200ms)));
            client->request_disconnect();
            while (!std::holds_alternative<mqtt::Ended>(client->next_event(deadline))) {
            }
        }
        ASSERT_GE(after.size(), 2u) << pings;
        for (std::size_t i = 0; i + 2 < after.size(); ++i) {
            EXPECT_EQ(after[i].first, 0x8A) << i;
            EXPECT_EQ(after[i].payload, "") << i;
        }
        EXPECT_LE(after.size() - 2, pings / 16);
        const ClientFrame& disconnect = after[after.size() - 2];
        const ClientFrame& close = after.back();
        EXPECT_EQ(disconnect.first, 0x82) << pings;
        EXPECT_EQ(disconnect.payload, std::string("\xe0\x00", 2)) << pings;
        EXPECT_EQ(close.first, 0x88) << pings;
        EXPECT_EQ(close.payload, "\x03\xe8") << pings;
        EXPECT_TRUE(disconnect.masked && close.masked);
        EXPECT_NE(disconnect.mask, close.mask) << pings;
    }
}

// The server gone at each step: after the upgrade, inside a header, inside a packet, inside a close frame.
// What came whole before the cut is delivered, and the text is the ordinary one of a lost connection.
TEST(WebSocketFraming, ACutAtAnyStepEndsWithTheLostConnectionsText) {
    const std::string publish = frame(0x82, std::string("\x30\x04\x00\x01" "a1", 6));
    const mqtt::Error before{mqtt::PeerClosed{mqtt::LinkPhase::BeforeConnAck}};
    const mqtt::Error after{mqtt::PeerClosed{mqtt::LinkPhase::AfterConnAck}};
    struct Case {
        std::string bytes;
        int messages;
        mqtt::Error error;
    };
    const std::vector<Case> cases = {
        {"", 0, before},
        {frame(0x82, CONNACK_OK).substr(0, 1), 0, before},
        {frame(0x82, CONNACK_OK) + publish + publish.substr(0, 5), 1, after},
        {frame(0x82, CONNACK_OK) + std::string("\x82\x7f\x00\x00", 4), 0, after},
        {frame(0x82, CONNACK_OK) + publish + frame(0x88, "\x03\xe8" "bye").substr(0, 4), 1, after},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([&](PeerLink& link) {
            upgrade_and_take_connect(link);
            link.send(c.bytes);
            ::shutdown(link.fd(), SHUT_WR);
            receive_bytes(link, 1 << 20);
        });
        auto client = mqtt::Client::create(ws_options(peer.port()));
        ASSERT_TRUE(client);
        int messages = 0;
        EXPECT_EQ(loss(*client, &messages), c.error) << c.bytes.size();
        EXPECT_EQ(messages, c.messages) << c.bytes.size();
    }
}

TEST(WebSocketBroker, AnUnverifiedServerGetsNoUpgradeRequest) {
    const auto& certificates = tls_certificates();
    Broker broker;
    WsRelay stranger(broker.port(), certificates.stranger_cert, certificates.stranger_key);
    mqtt::Options options = ws_options(stranger.port());
    options.tls = mqtt::TlsSettings{"127.0.0.1", certificates.ca};
    auto client = mqtt::Client::create(options);
    ASSERT_TRUE(client);
    const auto lost = loss(*client);
    ASSERT_TRUE(lost && std::holds_alternative<mqtt::TlsFailed>(*lost));
    EXPECT_TRUE(std::holds_alternative<mqtt::tls::CertificateRejected>(std::get<mqtt::TlsFailed>(*lost).fault));
}

}  // namespace
