// The sandbox's publish, stream and subscription at MQTT 5 against the scripted peer: the broker's limits
// hold the stream, and every refusal reaches the user as what it is.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "sandbox/exchange.h"
#include "sandbox/line_stream.h"
#include "sandbox/mqtt_text.h"
#include "sandbox/subscription.h"
#include "scripted_peer.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The helpers below find the packet id and payload by this topic's length, 15, so they read only a
// PUBLISH sent to it.
const std::string TOPIC = "sandbox/alice/x";

Options v5_options(std::uint16_t port) {
    Options options;
    options.protocol_version = ProtocolVersion::V5;
    options.client_id = "dev-pub";
    options.host = "127.0.0.1";
    options.port = port;
    // The client's own limit. The broker's arrives in the CONNACK, and the test with 64 bytes
    // shows the smaller one deciding.
    options.max_packet_size = 10240;
    return options;
}

std::string packet(char type, const std::string& body) {
    // The length is written as one byte, which MQTT allows only up to 127; a longer body would
    // need a second length byte.
    return type + std::string(1, static_cast<char>(body.size())) + body;
}
std::string connack(const std::string& properties) {
    // Two zero bytes, no session present and success, come before the property length. A receive
    // maximum of 2 gives 20 06 00 00 03 21 00 02.
    return packet('\x20', "\x00\x00"s + static_cast<char>(properties.size()) + properties);
}
// Skips the type, one length byte, the topic's two length bytes and the topic, so the id starts at
// offset 19. The packet must be QoS 1 with a body of 127 bytes at most; substr throws on one
// shorter than the offset.
std::string id_of(const std::string& publish) { return publish.substr(2 + 2 + TOPIC.size(), 2); }
// A QoS 1 PUBLISH to TOPIC without properties: its payload.
std::string payload_of(const std::string& publish) { return publish.substr(2 + 2 + TOPIC.size() + 2 + 1); }

// Copies of the source share one position and keep the lines alive, so a temporary vector may be
// passed. It never waits or answers NotYet, and once at the end it gives End on each further call.
LineSource lines_of(std::vector<std::string> lines) {
    auto next = std::make_shared<std::size_t>(0);
    auto held = std::make_shared<std::vector<std::string>>(std::move(lines));
    return [next, held](std::chrono::milliseconds) -> Result<SourcedLine, ExchangeError> {
        if (*next == held->size()) return SourcedLine{SourcedLine::Kind::End, {}};
        return SourcedLine{SourcedLine::Kind::Line, (*held)[(*next)++]};
    };
}

// Success and failure both become text, so one comparison checks the count or the whole message.
std::string stream_text(const Result<std::uint64_t, StreamError>& sent) {
    return sent ? "<" + std::to_string(*sent) + " delivered>" : sent.error().message();
}

// The broker's receive maximum of 2 holds the stream's window at 2, whatever ours, and no line is lost.
TEST(Mqtt5Exchange, AReceiveMaximumOfTwoHoldsTheStreamsWindowWithNothingLost) {
    constexpr std::size_t total = 40;
    std::vector<std::string> payloads;
    std::size_t widest = 0;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < total; ++i) lines.push_back(std::to_string(i));
    Result<std::uint64_t, StreamError> sent = 0;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            // Property 0x21 is the receive maximum, here 0x0002.
            link.send(connack("\x21\x00\x02"s));
            std::vector<std::string> in_flight;
            while (payloads.size() < total || !in_flight.empty()) {
                // Whatever the client sends before an acknowledgement comes is all it may have in flight.
                do {
                    const std::string publish = link.read_packet();
                    // An empty packet means the client is gone; payload_of would throw on it.
                    if (publish.empty()) return;
                    payloads.push_back(payload_of(publish));
                    in_flight.push_back(id_of(publish));
                } while (payloads.size() < total && !link.silent_for(30ms));
                widest = std::max(widest, in_flight.size());
                // A PUBACK of only the packet id is valid in MQTT 5 and means success.
                for (const std::string& id : in_flight) link.send("\x40\x02"s + id);
                in_flight.clear();
            }
            link.read_packet();
        });
        sent = publish_stream(v5_options(peer.port()), {.topic = TOPIC, .source = lines_of(lines)});
    }
    EXPECT_EQ(stream_text(sent), "<40 delivered>");
    // Equality checks both sides: the window never passes 2, and the stream does fill it instead
    // of sending one line at a time.
    EXPECT_EQ(widest, 2u);
    EXPECT_EQ(payloads, lines);
}

// A line over the broker's maximum packet size is refused before it is sent, in the words the packet
// limit always had; the lines before it are delivered.
TEST(Mqtt5Exchange, ALineOverTheBrokersMaximumPacketSizeIsRefusedBeforeSending) {
    std::vector<std::string> payloads;
    Result<std::uint64_t, StreamError> sent = 0;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            // Property 0x27 is the maximum packet size, four bytes: 0x00000040.
            link.send(connack("\x27\x00\x00\x00\x40"s));  // 64 bytes
            // 0x32 is a QoS 1 PUBLISH without DUP or retain. The loop ends at any other packet or
            // at the close, where the size check keeps publish[0] from being read on an empty
            // string.
            for (std::string publish = link.read_packet(); publish.size() > 1 && publish[0] == '\x32';
                 publish = link.read_packet()) {
                payloads.push_back(payload_of(publish));
                link.send("\x40\x02"s + id_of(publish));
            }
        });
        sent = publish_stream(v5_options(peer.port()),
                              {.topic = TOPIC, .source = lines_of({"a", std::string(100, 'x'), "b"})});
    }
    // The refused packet is 2 header bytes, 2 + 15 for the topic, 2 for the id, 1 for the empty
    // properties and 100 of payload: 122. The stream stops there, so "b" is never sent and one
    // line counts as delivered.
    EXPECT_EQ(stream_text(sent), "MQTT connection error: " + mqtt_error_text(SendOversize{122, 64}) +
                                     "\nlines delivered before the error: 1");
    EXPECT_EQ(payloads, std::vector<std::string>{"a"});
}

// A refused line is not delivered and not sent again; the stream goes on and says so at its end.
TEST(Mqtt5Exchange, AStreamCountsARefusedLineAsNotDeliveredAndSaysWhy) {
    Result<std::uint64_t, StreamError> sent = 0;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(connack(""));
            for (int i = 0; i < 3; ++i) {
                const std::string publish = link.read_packet();
                // 22 bytes is a PUBLISH with an empty payload; anything shorter has no id or
                // payload to take.
                if (publish.size() < 2 + 2 + TOPIC.size() + 2 + 1) return;
                const bool refuse = payload_of(publish) == "secret";
                // The refusal's body is 7 bytes: the id, code 0x87, a property length of 3 and a
                // reason string of length zero. With no words from the broker, the expected text
                // ends at the code's name.
                link.send(refuse ? "\x40\x07"s + id_of(publish) + "\x87\x03\x1f\x00\x00"s : "\x40\x02"s + id_of(publish));
            }
            link.read_packet();
        });
        sent = publish_stream(v5_options(peer.port()), {.topic = TOPIC, .source = lines_of({"a", "secret", "b"})});
    }
    EXPECT_EQ(stream_text(sent),
              "the broker refused 1 line, not delivered; the first: reason code 0x87 (Not authorized)\n"
              "lines delivered before the error: 2");
}

// One message refused, or the connection ended by the broker: the command fails with the broker's reason.
TEST(Mqtt5Exchange, APublishFailsWithTheBrokersReason) {
    // The PUBACK names packet 1, the first id the client uses. Its reason string holds an escape
    // character, which must reach the user as the visible text \x1b. In the last row the literal
    // is split before "b:1" because b is a hex digit and would be read into \x03.
    const std::pair<std::string, std::string> cases[] = {
        {"\x40\x10\x00\x01\x87\x0c\x1f\x00\x09" "no\x1b[2Jacl"s,
         "the broker refused the message: reason code 0x87 (Not authorized): no\\x1b[2Jacl"},
        {"\xe0\x01\x8e"s,
         "MQTT connection error: the broker ended the connection: reason code 0x8E (Session taken over); another "
         "client connected with the client id 'dev-pub': give each client its own with --client-id"},
        {"\xe0\x08\x9d\x06\x1c\x00\x03" "b:1"s,
         "MQTT connection error: the broker ended the connection: reason code 0x9D (Server moved); the broker "
         "points to the server 'b:1'"},
    };
    for (const auto& [answer, expected] : cases) {
        Result<void, ExchangeError> published;
        {
            ScriptedPeer peer([&answer](PeerLink& link) {
                link.read_packet();
                link.send(connack(""));
                link.read_packet();
                link.send(answer);
                // The script stays on the link after its answer, so the error comes from that
                // answer and not from a peer that hung up.
                link.silent_for(1s);
            });
            published = publish(v5_options(peer.port()), TOPIC, "m", {1, false});
        }
        // ASSERT, because error() on the next line needs a failed result.
        ASSERT_FALSE(published) << expected;
        EXPECT_EQ(published.error().message(), expected);
    }
}

TEST(Mqtt5Exchange, ARefusedSubscriptionNamesItsReasonCode) {
    Result<void, ExchangeError> subscribed;
    {
        ScriptedPeer peer([](PeerLink& link) {
            link.read_packet();
            link.send(connack(""));
            const std::string subscribe = link.read_packet();
            if (subscribe.size() < 4) return;
            // The SUBACK repeats the SUBSCRIBE's id from bytes 2 and 3, then has an empty property
            // length and one reason code for the one filter: 90 04, id, 00 87.
            link.send(packet('\x90', subscribe.substr(2, 2) + "\x00\x87"s));
            link.silent_for(1s);
        });
        const MessageSink sink = [](const Message&) -> Result<void, ExchangeError> { return {}; };
        // No count and no wait are given, so nothing but the refusal is there to end this run.
        subscribed = subscribe(v5_options(peer.port()), {.filter = "sandbox/alice/#", .sink = sink});
    }
    ASSERT_FALSE(subscribed);
    EXPECT_EQ(subscribed.error().message(),
              "the broker refused the subscription to 'sandbox/alice/#': reason code 0x87 (Not authorized)");
}

}  // namespace
