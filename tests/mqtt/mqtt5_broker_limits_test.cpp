// The broker's limits at their edges: a message that fits goes, with or without its topic alias, and
// what the broker's CONNACK says holds for the connection it came on only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/packet_debug.h"
#include "mqtt/client.h"
#include "scripted_peer.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

Options v5_options(std::uint16_t port) {
    Options options;
    options.protocol_version = ProtocolVersion::V5;
    options.client_id = "v5-limits";
    options.host = "127.0.0.1";
    options.port = port;
    return options;
}

std::string packet(char type, const std::string& body) {
    return type + std::string(1, static_cast<char>(body.size())) + body;
}

std::string connack(const std::string& properties) {
    return packet('\x20', "\x00\x00"s + static_cast<char>(properties.size()) + properties);
}

std::string puback(std::uint16_t id) {
    return packet('\x40', std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)});
}

Event next(Client& client, std::chrono::milliseconds wait = 5s) { return client.next_event(Clock::now() + wait); }

// The topic and the properties block of a QoS 1 PUBLISH under 128 bytes.
struct Sent {
    std::string topic;
    std::uint16_t id = 0;
    std::string properties;
};
Sent sent_publish(const std::string& bytes) {
    Sent sent;
    if (bytes.size() < 7 || (bytes[0] & 0xF0) != 0x30) return sent;
    const std::size_t topic_size = static_cast<unsigned char>(bytes[2]) << 8 | static_cast<unsigned char>(bytes[3]);
    if (4 + topic_size + 3 > bytes.size()) return sent;
    sent.topic = bytes.substr(4, topic_size);
    const std::size_t at = 4 + topic_size;
    sent.id = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                         static_cast<unsigned char>(bytes[at + 1]));
    sent.properties = bytes.substr(at + 3, static_cast<unsigned char>(bytes[at + 2]));
    return sent;
}

// A broker that takes topic aliases and packets of 18 bytes at most: "t" with a 10-byte payload at QoS 1
// is 18 bytes without an alias, 21 with one. It goes without, queued before the CONNACK or after it; a
// topic whose alias fits gets one.
TEST(Mqtt5BrokerLimits, AMessageThatFitsOnlyWithoutATopicAliasGoesWithout) {
    std::vector<Sent> sent;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(connack("\x22\x00\x05\x27\x00\x00\x00\x12"s));
            for (int i = 0; i < 4; ++i) {
                sent.push_back(sent_publish(link.read_packet()));
                link.send(puback(sent.back().id));
            }
            link.read_packet();
        });
        auto created = Client::create(v5_options(peer.port()));
        ASSERT_TRUE(created);
        Client& client = *created;
        const std::string payload(10, 'x');
        ASSERT_TRUE(client.queue_publish("t", payload, 1));
        int acked = 0;
        bool connected = false;
        while (acked < 4) {
            const Event event = next(client);
            ASSERT_FALSE(std::holds_alternative<ConnectionLost>(event));
            ASSERT_FALSE(std::holds_alternative<TimedOut>(event));
            if (std::holds_alternative<Connected>(event)) {
                connected = true;
                ASSERT_TRUE(client.queue_publish("t", payload, 1));
                // 7 + 3 bytes of alias: room for it.
                ASSERT_TRUE(client.queue_publish("u", "ab", 1));
                ASSERT_TRUE(client.queue_publish("u", "ab", 1));
            }
            if (std::holds_alternative<PublishAcked>(event)) ++acked;
        }
        EXPECT_TRUE(connected);
        client.request_disconnect();
    }
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].topic, "t");
    EXPECT_EQ(sent[0].properties, "");
    EXPECT_EQ(sent[1].topic, "t");
    EXPECT_EQ(sent[1].properties, "");
    EXPECT_EQ(sent[2].topic, "u");
    EXPECT_EQ(sent[2].properties, "\x23\x00\x01"s);
    EXPECT_EQ(sent[3].topic, "");
    EXPECT_EQ(sent[3].properties, "\x23\x00\x01"s);
}

// Queued before the CONNACK told what the broker takes, a message it cannot take ends the connection with
// our refusal; the connection ends with a DISCONNECT, as any the client ends, so the broker keeps the will
// to itself.
TEST(Mqtt5BrokerLimits, AMessageQueuedBeforeTheConnAckThatTheBrokerCannotTakeEndsWithADisconnect) {
    using Feature = FeatureUnavailable::Feature;
    struct Case {
        std::string properties;
        bool retain;
        Error error;
    };
    const Case cases[] = {
        {"\x27\x00\x00\x00\x14"s, false, SendOversize{36, 20}},
        {"\x25\x00"s, true, FeatureUnavailable{Feature::Retain}},
    };
    for (const Case& c : cases) {
        std::string after_connack;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                link.read_packet();
                link.send(connack(c.properties));
                after_connack = link.read_packet();
            });
            Options options = v5_options(peer.port());
            options.will = Will{"gone", "dev went away", 1, false};
            auto created = Client::create(options);
            ASSERT_TRUE(created);
            ASSERT_TRUE(created->queue_publish("t", std::string(28, 'x'), 1, c.retain));
            EXPECT_TRUE(std::holds_alternative<Connected>(next(*created)));
            const Event event = next(*created);
            const auto* lost = std::get_if<ConnectionLost>(&event);
            ASSERT_TRUE(lost);
            EXPECT_EQ(lost->error, c.error);
        }
        EXPECT_EQ(after_connack, "\xe0\x00"s) << testing::PrintToString(c.properties);
    }
}

// With --debug, a PUBLISH sent under an alias alone names it: its topic on the wire is empty. The one
// that sets the alias reads as before.
TEST(Mqtt5BrokerLimits, TheDebugLineOfAPublishNamesItsTopicAlias) {
    std::vector<std::string> lines;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(connack("\x22\x00\x01"s));
            for (int i = 0; i < 2; ++i) link.send(puback(sent_publish(link.read_packet()).id));
            link.read_packet();
        });
        Options options = v5_options(peer.port());
        options.observer = [&lines](const PacketTrace& trace) {
            if (trace.type == PacketType::Publish) lines.push_back(packet_debug_line(trace, ProtocolVersion::V5));
        };
        auto created = Client::create(options);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->queue_publish("a/b", "m", 1));
        ASSERT_TRUE(created->queue_publish("a/b", "m", 1));
        for (int acked = 0; acked < 2;) {
            const Event event = next(*created);
            ASSERT_FALSE(std::holds_alternative<ConnectionLost>(event));
            ASSERT_FALSE(std::holds_alternative<TimedOut>(event));
            if (std::holds_alternative<PublishAcked>(event)) ++acked;
        }
        created->request_disconnect();
    }
    const std::vector<std::string> expected = {
        "debug: sent PUBLISH len=12 id=1 qos=1 dup=0 retain=0 topic=a/b (3 B) payload 1 B\n",
        "debug: sent PUBLISH len=9 id=2 qos=1 dup=0 retain=0 topic= (0 B) payload 1 B topic_alias=1\n",
    };
    EXPECT_EQ(lines, expected);
}

// On a kept session, a QoS 2 message whose PUBREC came before the cut goes on as a PUBREL of four bytes:
// a broker whose maximum is now below the message itself still takes it.
TEST(Mqtt5BrokerLimits, AReleaseSentAgainIsNotMeasuredByTheMessageItReleases) {
    std::string release;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(packet('\x20', "\x01\x00\x05\x27\x00\x00\x00\x14"s));  // session kept, 20 bytes at most
            release = link.read_packet();
            link.send(packet('\x70', "\x00\x05"s));
            link.read_packet();
        });
        Options options = v5_options(peer.port());
        options.clean_session = false;
        options.session_expiry_s = 600;
        auto created = Client::create(options);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->queue_resend(Unfinished{"t", std::string(40, 'x'), 2, false, 0, 5, true}));
        EXPECT_TRUE(std::holds_alternative<Connected>(next(*created)));
        const Event event = next(*created);
        EXPECT_TRUE(std::holds_alternative<PublishAcked>(event)) << event.index();
        created->request_disconnect();
    }
    EXPECT_EQ(release, "\x62\x02\x00\x05"s);
}

}  // namespace
