// MQTT over a WebSocket: the upgrade and the framing against a scripted WebSocket peer, and pub/sub end to
// end through a real WebSocket listener in front of mosquitto, plain and over TLS.

#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/websocket_link.h"
#include "sandbox/exchange.h"
#include "sandbox/mqtt_text.h"
#include "scripted_peer.h"
#include "tls_fixture.h"
#include "ws_fixture.h"

namespace {

namespace mqtt = zarvo::mqtt;
using Clock = std::chrono::steady_clock;

// The shared starting point of the tests below. Each takes a fresh copy and changes only what it
// is about: the connect timeout, the client id or the TLS settings.
mqtt::Options ws_options(std::uint16_t port) {
    mqtt::Options options;
    options.client_id = "ws-test";
    options.host = "127.0.0.1";
    options.port = port;
    options.username = SANDBOX_USER.name;
    options.password = SANDBOX_USER.password;
    options.max_packet_size = SANDBOX_MAX_PACKET_SIZE;
    options.connect_timeout = 5s;
    // Default settings are enough here; the upgrade test below expects the request they lead to, a
    // GET for /mqtt.
    options.websocket = mqtt::WebSocketSettings{};
    return options;
}

// Up to `count` bytes from the client, fewer once it closes or stays silent for 2 s.
std::string receive_bytes(PeerLink& link, std::size_t count) {
    // The 2 s limit applies to each wait, not to the whole call, so a client that keeps sending
    // can hold this loop longer. A short result is the only sign of an end; callers compare sizes.
    std::string got;
    while (got.size() < count) {
        pollfd target{link.fd(), POLLIN, 0};
        if (::poll(&target, 1, 2000) != 1) break;
        char buffer[4096];
        // Asks for no more than is still missing. Bytes behind `count` stay in the socket for the
        // next call, which is what lets read_request and read_frame stop exactly on a boundary.
        const ssize_t n = ::recv(link.fd(), buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Reads byte by byte so that nothing behind the blank line is taken: the next read_frame must
// start on the first byte of a frame. If the client closes or falls silent, the part received so
// far is returned.
std::string read_request(PeerLink& link) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = receive_bytes(link, 1);
        if (byte.empty()) break;
        request += byte;
    }
    return request;
}

// The leading line break ties the match to the start of a header line, and the case must match
// exactly. A header that is not there gives "", the same as an empty one.
std::string header_value(const std::string& request, const std::string& name) {
    const std::size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the line break and the ": " (2 + 2 characters) around the name: for
    // "Sec-WebSocket-Key", 17 characters, the value starts at `at` + 21.
    const std::size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}

std::string accept_for(const std::string& key) { return *mqtt::websocket_accept_for(key); }

// Carries every header that the client checks. The refused answers further down each lack one of
// these or spoil it, so a change here may need its counterpart there.
std::string good_answer(const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_for(key) + "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
}

// A server frame: `first` holds FIN and the opcode; never masked.
std::string frame(std::uint8_t first, const std::string& payload) {
    std::string out(1, static_cast<char>(first));
    // Sizes below 126 fit the length byte itself. From 126 on, that byte is 0x7e and two bytes
    // follow, high byte first: 126 gives 7e 00 7e. The 8-byte form is not built, so a payload must
    // stay below 65536 bytes.
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        out += '\x7e';
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    return out + payload;
}

// `first` is kept raw, FIN bit and opcode together, so that the tests compare both at once. `mask`
// stays empty for an unmasked frame.
struct ClientFrame {
    std::uint8_t first = 0;
    bool masked = false;
    std::string mask;
    std::string payload;  // unmasked
};

// Gives nullopt only if the two header bytes do not arrive, by a close or by 2 s of silence; loops
// over frames end on that. A frame cut off later is still returned, with what came of its payload.
std::optional<ClientFrame> read_frame(PeerLink& link) {
    const std::string head = receive_bytes(link, 2);
    if (head.size() < 2) return std::nullopt;
    ClientFrame frame{static_cast<std::uint8_t>(head[0]), (head[1] & 0x80) != 0, {}, {}};
    std::uint64_t size = head[1] & 0x7F;
    // A 7-bit size of 126 means that the real size is in the next 2 bytes, 127 that it is in the
    // next 8.
    if (size >= 126) {
        const std::string extended = receive_bytes(link, size == 126 ? 2 : 8);
        size = 0;
        // High byte first: 01 2c gives 1 * 256 + 44 = 300. Without the cast, a char of 0x80 or
        // more could be negative and would set all the upper bits of the size.
        for (const char c : extended) size = size << 8 | static_cast<std::uint8_t>(c);
    }
    if (frame.masked) frame.mask = receive_bytes(link, 4);
    frame.payload = receive_bytes(link, size);
    // Byte i is XORed with mask byte i % 4. The test of the mask's size keeps an unmasked frame as
    // it is and avoids indexing a mask that was cut short.
    for (std::size_t i = 0; i < frame.payload.size() && frame.mask.size() == 4; ++i) frame.payload[i] ^= frame.mask[i % 4];
    return frame;
}

// Upgrades as a good server does and takes the CONNECT, which must come in a masked binary frame.
void upgrade_and_take_connect(PeerLink& link) {
    // The answer has to be computed from the key in this very request, so the request is read
    // first. A failed ASSERT leaves only this function; the calling script carries on after it.
    const std::string request = read_request(link);
    ASSERT_TRUE(link.send(good_answer(header_value(request, "Sec-WebSocket-Key"))));
    const auto connect = read_frame(link);
    ASSERT_TRUE(connect);
    // 0x82 is FIN plus opcode 2, a whole binary message in one frame. The 0x10 checked below is
    // the first byte of an MQTT CONNECT.
    EXPECT_EQ(connect->first, 0x82);
    EXPECT_TRUE(connect->masked);
    ASSERT_FALSE(connect->payload.empty());
    EXPECT_EQ(connect->payload[0], '\x10');
}

// The text the connection ends with, or what came instead; `messages` counts the messages before it.
std::string loss_text(mqtt::Client& client, int* messages = nullptr) {
    // One deadline covers all the calls, so a stream of events cannot prolong the wait. Events
    // other than a loss, an end or a timeout are passed over.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        const mqtt::Event event = client.next_event(deadline);
        if (messages && std::holds_alternative<mqtt::Message>(event)) ++*messages;
        if (const auto* lost = std::get_if<mqtt::ConnectionLost>(&event)) return mqtt_error_text(lost->error);
        if (std::holds_alternative<mqtt::Ended>(event) || std::holds_alternative<mqtt::TimedOut>(event)) break;
    }
    return "<not lost>";
}

// The example of RFC 6455, section 1.3: the scripted peers below answer with this function, so it is checked
// against a known answer once.
TEST(WebSocketUpgrade, AcceptKeyOfTheProtocolsExample) {
    EXPECT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketUpgrade, RefusedAnswersEndTheConnectionWithoutAConnect) {
    // The answer is a function of the key, because a correct Sec-WebSocket-Accept can only be made
    // once the client's request is there.
    struct Case {
        std::function<std::string(const std::string& key)> answer;
        std::string text;
    };
    // Ends without the blank line, so that each case can add its own headers and close the block
    // itself.
    const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    // The last case never sends a blank line: its 9 + 9000 bytes pass the limit of 8192 while the
    // client is still looking for the end of the headers.
    const std::vector<Case> cases = {
        {[](const std::string&) { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; },
         "WebSocket: the server answered HTTP 404 Not Found"},
        {[&](const std::string&) { return upgrade + "Sec-WebSocket-Protocol: mqtt\r\n\r\n"; },
         "WebSocket: the server's answer has no Sec-WebSocket-Accept"},
        {[&](const std::string&) {
             // A well-formed value, but made from a fixed key instead of the one the client sent,
             // so only the comparison can reject it.
             return upgrade + "Sec-WebSocket-Accept: " + accept_for("AAAAAAAAAAAAAAAAAAAAAA==") +
                    "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
         },
         "WebSocket: the server's Sec-WebSocket-Accept does not match the key sent"},
        {[&](const std::string& key) { return upgrade + "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n"; },
         "WebSocket: the server did not agree to the subprotocol mqtt"},
        {[&](const std::string& key) {
             return upgrade + "Sec-WebSocket-Accept: " + accept_for(key) + "\r\nSec-WebSocket-Protocol: mqttv5\r\n\r\n";
         },
         "WebSocket: the server chose the subprotocol 'mqttv5' instead of mqtt"},
        {[](const std::string&) { return "HTTP/1.1 200 OK\r\n\r\n"; }, "WebSocket: the server answered HTTP 200 OK"},
        {[](const std::string&) { return "SSH-2.0-OpenSSH\r\n\r\n"; }, "WebSocket: the server's answer is not HTTP"},
        {[](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\n\r\n"; },
         "WebSocket: the server's answer does not upgrade the connection to WebSocket"},
        {[](const std::string&) { return "HTTP/1.1 " + std::string(9000, 'x'); },
         "WebSocket: the server's answer is longer than 8192 bytes"},
    };
    for (const Case& c : cases) {
        // Declared outside the inner block because the peer's function fills them. At the end of
        // that block the client is destroyed first, then the peer, and only then are they checked.
        std::string request, after;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                request = read_request(link);
                link.send(c.answer(header_value(request, "Sec-WebSocket-Key")));
                // The count is far above what a client would send here, so this reads until the
                // close or 2 s of silence and catches any stray byte, a CONNECT included.
                after = receive_bytes(link, 1 << 20);
            });
            auto client = mqtt::Client::create(ws_options(peer.port()));
            ASSERT_TRUE(client);
            EXPECT_EQ(loss_text(*client), c.text);
        }
        // rfind from position 0 can match only at the start, so this is a prefix test; the port
        // behind the colon varies from run to run.
        EXPECT_EQ(request.rfind("GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << request;
        EXPECT_EQ(header_value(request, "Sec-WebSocket-Protocol"), "mqtt");
        EXPECT_EQ(header_value(request, "Sec-WebSocket-Version"), "13");
        // The key is 16 bytes in Base64: six groups of four characters, padding included, make 24.
        EXPECT_EQ(header_value(request, "Sec-WebSocket-Key").size(), 24u);
        EXPECT_EQ(after, "") << c.text;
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
                    // Stops inside the status line. Only the sending side is then shut down, so
                    // the peer can still receive whatever the client might send.
                    link.send("HTTP/1.1 101 Switching");
                    ::shutdown(link.fd(), SHUT_WR);
                }
                after = receive_bytes(link, 1 << 20);
            });
            mqtt::Options options = ws_options(peer.port());
            // Shorter than the 2 s of silence after which receive_bytes gives up, so in the silent
            // case it is the client's deadline that ends the connection, not the peer.
            options.connect_timeout = 500ms;
            auto client = mqtt::Client::create(options);
            ASSERT_TRUE(client);
            const auto start = Clock::now();
            EXPECT_EQ(loss_text(*client), cut ? "I/O: connection closed by peer" : "Network timeout");
            EXPECT_LT(Clock::now() - start, 2s);
        }
        EXPECT_EQ(after, "");
    }
}

TEST(WebSocketFraming, PacketsAcrossFramesPingsAndTheServersClose) {
    std::optional<ClientFrame> pong, close_answer;
    // A QoS 0 PUBLISH: 4 bytes follow, a topic length of 1, topic "a", payload "1". The size is
    // passed because of the zero byte, and the literal is split because "a1" would otherwise be
    // read as part of the hex escape.
    const std::string publish_a("\x30\x04\x00\x01" "a1", 6);
    const std::string publish_b("\x30\x05\x00\x01" "b22", 7);
    {
        ScriptedPeer peer([&](PeerLink& link) {
            upgrade_and_take_connect(link);
            // The CONNACK in two fragments with a ping between them, then two packets in one frame and one
            // packet across two frames of a second message.
            link.send(frame(0x02, std::string("\x20\x02", 2)) + frame(0x89, "hi") + frame(0x80, std::string(2, '\0')));
            // Taken before the publishes are sent. These are QoS 0 and call for no
            // acknowledgement, so the next frame read from the client should be its answer to the
            // close.
            pong = read_frame(link);
            // The cut after 3 bytes falls between the two bytes of the topic length, so the client
            // cannot parse the first fragment by itself.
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
            // Topic and payload are joined so that one comparison checks both, along with the
            // order: two packets from the shared frame, then the one put together from fragments.
            payloads.push_back(std::string(message->topic) + "=" + std::string(message->payload));
        }
        EXPECT_EQ(payloads, (std::vector<std::string>{"a=1", "b=22", "a=1"}));
        EXPECT_EQ(loss_text(*client), "WebSocket: the server closed the connection (1001 going away)");
    }
    ASSERT_TRUE(pong);
    // 0x8A is FIN plus opcode 10, a pong, which must carry the ping's own payload.
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_TRUE(pong->masked);
    EXPECT_EQ(pong->payload, "hi");
    ASSERT_TRUE(close_answer);
    EXPECT_EQ(close_answer->first, 0x88);
    EXPECT_TRUE(close_answer->masked);
    EXPECT_EQ(close_answer->payload, "\x03\xe9");
}

// Each fault ends the connection with its text, after a close frame that names it (RFC 6455, 7.4.1: 1002 a
// protocol error, 1003 data of a kind not taken, 1009 a message too big); a server's close is answered with
// its own code.
TEST(WebSocketFraming, RefusesFramesAServerMustNotSend) {
    // Close codes as two bytes, high byte first: 03 ea is 1002, 03 eb is 1003 and 03 f1 is 1009.
    const std::string protocol_error("\x03\xea", 2), unaccepted("\x03\xeb", 2), too_big("\x03\xf1", 2);
    struct Case {
        std::string bytes, text, close_payload;
        int messages = 0;  // delivered before the connection ends
    };
    // The first byte sets most of the faults: 0xC2 is a binary frame with a reserved bit added,
    // 0x09 a ping without FIN, 0x80 a continuation out of nowhere. In the oversized header, 28 01
    // is 40 * 256 + 1 = 10241, one over the limit. In the last case the escape character comes out
    // as visible text, and the answer repeats the code without the reason.
    const std::vector<Case> cases = {
        {frame(0x81, "x"), "WebSocket: the server sent a text frame; MQTT travels in binary frames", unaccepted},
        {frame(0x83, ""), "WebSocket: the server sent a frame with the unknown opcode 3", protocol_error},
        {frame(0x8B, ""), "WebSocket: the server sent a frame with the unknown opcode 11", protocol_error},
        {std::string("\x82\x81\x01\x02\x03\x04\x31", 7), "WebSocket: the server sent a masked frame", protocol_error},
        {frame(0xC2, ""), "WebSocket: the server sent a frame with reserved bits set", protocol_error},
        {frame(0x89, std::string(126, 'p')), "WebSocket: the server sent a control frame of 126 bytes; the limit is 125",
         protocol_error},
        {frame(0x09, ""), "WebSocket: the server sent a fragmented control frame", protocol_error},
        {frame(0x80, ""), "WebSocket: the server sent a continuation frame with no message to continue",
         protocol_error},
        {frame(0x02, "") + frame(0x82, ""), "WebSocket: the server began a new message before the last one ended",
         protocol_error},
        // Only the header of the oversized frame is sent: it is refused from that.
        {std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x28\x01", 10),
         "WebSocket: the server sent a frame of 10241 bytes, over the limit of 10240", too_big},
        {std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10),
         "WebSocket: the server sent a frame of 18446744073709551615 bytes, over the limit of 10240", too_big},
        // A QoS 1 packet the session still takes in before the fault in the same read: its acknowledgement
        // does not follow the close frame.
        {frame(0x82, std::string("\x32\x06\x00\x01" "a\x00\x07" "1", 8)) + frame(0xC2, ""),
         "WebSocket: the server sent a frame with reserved bits set", protocol_error, 1},
        {frame(0x88, ""), "WebSocket: the server closed the connection", ""},
        {frame(0x88, "\x03\xe8" "bye\x1b[2J"), "WebSocket: the server closed the connection (1000 normal closure: bye\\x1b[2J)",
         std::string("\x03\xe8", 2)},
    };
    for (const Case& c : cases) {
        std::vector<ClientFrame> after;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                upgrade_and_take_connect(link);
                // The CONNACK and the faulty bytes go out in one send, so the client may find both
                // in a single read and must handle the first before it fails on the second.
                link.send(frame(0x82, std::string("\x20\x02\x00\x00", 4)) + c.bytes);
                while (auto got = read_frame(link)) after.push_back(*got);
            });
            auto client = mqtt::Client::create(ws_options(peer.port()));
            ASSERT_TRUE(client);
            int messages = 0;
            EXPECT_EQ(loss_text(*client, &messages), c.text);
            EXPECT_EQ(messages, c.messages) << c.text;
        }
        // Nothing after the close frame, and the close frame once.
        ASSERT_FALSE(after.empty()) << c.text;
        // Reading went on until no frame came, so the last one collected must be the close; the
        // loop below then makes sure that no earlier frame was one.
        EXPECT_EQ(after.back().first, 0x88) << c.text;
        EXPECT_TRUE(after.back().masked) << c.text;
        EXPECT_EQ(after.back().payload, c.close_payload) << c.text;
        for (std::size_t i = 0; i + 1 < after.size(); ++i) EXPECT_NE(after[i].first, 0x88) << c.text;
    }
}

// Retained messages make each direction one exchange: published over the WebSocket, read back over it.
void exchange_over(const mqtt::Options& base, const std::string& label) {
    for (std::uint8_t qos = 0; qos <= 2; ++qos) {
        // The two sizes use different length forms: 5 bytes fit the 7-bit length, while 10000 need
        // the 16-bit one and, with topic and header, still stay under the 10240 limit.
        for (const std::string& payload : {std::string("small"), std::string(10000, 'k')}) {
            // QoS and size are part of the topic, so within one run no subscriber can be handed
            // the retained message of another round.
            const std::string topic = "sandbox/alice/ws/" + std::to_string(qos) + "/" + std::to_string(payload.size());
            mqtt::Options pub = base;
            pub.client_id = "ws-pub";
            // The `true` asks for a retained message. The subscriber connects only after this
            // call, so without it there would be nothing left to receive.
            ASSERT_TRUE(publish(pub, topic, payload, Delivery{qos, true})) << label << " QoS " << int(qos);
            mqtt::Options sub = base;
            sub.client_id = "ws-sub";
            std::string got;
            // 9 is no valid QoS, so the check below cannot pass unless the sink has run.
            std::uint8_t got_qos = 9;
            const auto received = subscribe(
                sub, topic, 1,
                [&](const Message& message) -> Result<void, MqttError> {
                    got = std::string(message.payload);
                    got_qos = message.qos;
                    return {};
                },
                qos, 10000);
            ASSERT_TRUE(received) << label << ": " << received.error().message();
            EXPECT_EQ(got, payload) << label << " QoS " << int(qos);
            EXPECT_EQ(got_qos, qos) << label;
        }
    }
}

TEST(WebSocketBroker, PublishesAndSubscribesThroughARealListener) {
    Broker broker;
    WsRelay plain(broker.port());
    exchange_over(ws_options(plain.port()), "ws");
    const auto& certificates = tls_certificates();
    // Only the relay in front speaks TLS here; behind it is the same broker port as in the plain
    // run.
    WsRelay secure(broker.port(), certificates.server_cert, certificates.server_key);
    mqtt::Options tls = ws_options(secure.port());
    tls.tls = mqtt::TlsSettings{"127.0.0.1", certificates.ca};
    exchange_over(tls, "wss");
}

TEST(WebSocketBroker, AnUnverifiedServerGetsNoUpgradeRequest) {
    const auto& certificates = tls_certificates();
    Broker broker;
    // Presents a certificate that the client's CA does not vouch for. The failure has to come from
    // the TLS check, before any WebSocket text could arise.
    WsRelay stranger(broker.port(), certificates.stranger_cert, certificates.stranger_key);
    mqtt::Options options = ws_options(stranger.port());
    options.tls = mqtt::TlsSettings{"127.0.0.1", certificates.ca};
    auto client = mqtt::Client::create(options);
    ASSERT_TRUE(client);
    EXPECT_EQ(loss_text(*client).rfind("TLS: certificate verify failed", 0), 0u);
}

}  // namespace
