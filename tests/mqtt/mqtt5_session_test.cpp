// The session at MQTT 5: what a broker's CONNACK says is kept (limits, aliases, keep-alive, the id it
// gives, what it lacks), its refusals arrive as events and errors, and what it sends wrong ends the
// connection with a DISCONNECT that says why. Against the scripted peer, and a real mosquitto.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "mqtt/client.h"
#include "scripted_peer.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Runs the MQTT 5 client against a broker whose every byte the test chooses, and then against
// mosquitto. The helpers build broker packets and take apart the client's publishes; each scripted
// test hands the peer a lambda that reads and answers in a fixed order, while the test body queues
// requests and pulls events. A script ends with a read or a silent wait, which keeps its end open
// until the client has acted. What a script records in captured variables is checked after the
// peer's block has closed.
Options v5_options(std::uint16_t port) {
    Options options;
    options.protocol_version = ProtocolVersion::V5;
    options.client_id = "v5-test";
    options.host = "127.0.0.1";
    options.port = port;
    return options;
}

// A short packet: its type byte, its length, its body (under 128 bytes).
std::string packet(char type, const std::string& body) { return type + std::string(1, static_cast<char>(body.size())) + body; }

// A CONNACK of MQTT 5 with `properties`.
std::string connack(const std::string& properties, std::uint8_t code = 0) {
    // The body is a zero flags byte, the reason code, a one-byte property length and the
    // properties: connack("\x21\x00\x02"s) gives 20 06 00 00 03 21 00 02. The s suffix matters, as
    // a plain "\x00" would end at its zero and add nothing.
    return packet('\x20', "\x00"s + static_cast<char>(code) + static_cast<char>(properties.size()) + properties);
}

// The PUBLISH's topic and the properties block as bytes; QoS 1 and 2 only.
struct Sent {
    std::string topic;
    std::uint16_t id = 0;
    // The block without its length byte, so a lone alias of 1 reads 23 00 01.
    std::string properties;
};
Sent sent_publish(const std::string& bytes) {
    Sent sent;
    // Nothing came, or no PUBLISH of ours: an empty one, which the test's checks then fail on.
    if (bytes.size() < 7 || (bytes[0] & 0xF0) != 0x30) return sent;
    // Skips the type byte and a single length byte, so this reads only packets whose remaining
    // length is under 128.
    std::size_t at = 2;
    // Through unsigned char, since a byte of 0x80 or more in a signed char would extend its sign
    // over the upper bits.
    const std::size_t topic_size = static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
    // After the topic there must still be two id bytes and the property length. For 32 07 00 01 t
    // 00 01 00 m that is 2 + 2 + 1 + 3 = 8 of 9 bytes: topic "t", id 1, no properties.
    if (at + 2 + topic_size + 3 > bytes.size()) return sent;
    sent.topic = bytes.substr(at + 2, topic_size);
    at += 2 + topic_size;
    sent.id = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]));
    at += 2;
    sent.properties = bytes.substr(at + 1, static_cast<unsigned char>(bytes[at]));
    return sent;
}

// An acknowledgement with the id's high byte first; `rest` holds the reason code and properties.
// Left out, as in 40 02 00 01 for id 1, MQTT 5 takes it as success. The id is built from a braced
// list so that its zero bytes are kept.
std::string ack(char type, std::uint16_t id, const std::string& rest = "") {
    return packet(type, std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)} + rest);
}

// Whether the connection goes on: neither lost nor ended, and something came in time.
bool live(const Event& event) {
    // TimedOut counts as not live, so a loop that asserts this on each event fails when nothing
    // comes, instead of pulling for ever.
    return !std::holds_alternative<ConnectionLost>(event) && !std::holds_alternative<Ended>(event) &&
           !std::holds_alternative<TimedOut>(event);
}

// Pulls until an event other than TimedOut, or gives TimedOut after `wait`.
Event next(Client& client, std::chrono::milliseconds wait = 5s) { return client.next_event(Clock::now() + wait); }

// EXPECT and not ASSERT, which returns without a value and so cannot stand in a function that
// returns a Client. The Connected event is used up here; a test that looks into it, or expects a
// refusal, makes its client itself.
Client connected_client(const Options& options) {
    auto client = Client::create(options);
    EXPECT_TRUE(client);
    EXPECT_TRUE(std::holds_alternative<Connected>(next(*client)));
    return std::move(client).value();
}

TEST(Mqtt5Session, KeepsWhatTheConnAckSaysOfTheBroker) {
    bool pinged_early = false;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            // Receive maximum 2, server keep-alive 1 s, an assigned client id.
            link.send(connack("\x21\x00\x02\x13\x00\x01\x12\x00\x04" "auto"s));
            // Ours is 30 s: the broker's comes first.
            pinged_early = link.read_packet() == "\xc0\x00"s;
            // The PINGRESP, so that the ping is answered and the connection goes on.
            link.send("\xd0\x00"s);
            link.read_packet();
        });
        Options options = v5_options(peer.port());
        options.client_id = "";
        auto client = Client::create(options);
        ASSERT_TRUE(client);
        // Kept in a variable, because get_if returns a pointer into it.
        const Event event = next(*client);
        const auto* connected = std::get_if<Connected>(&event);
        ASSERT_TRUE(connected);
        ASSERT_TRUE(connected->broker);
        EXPECT_EQ(connected->broker->assigned_client_id, "auto");
        EXPECT_EQ(connected->broker->receive_maximum, 2);
        // Longer than the broker's 1 s and far short of our 30 s, so only the broker's keep-alive
        // can cause a ping in this pull. TimedOut also shows that the ping and its answer do not
        // surface as events.
        EXPECT_TRUE(std::holds_alternative<TimedOut>(next(*client, 1500ms)));
        client->request_disconnect();
    }
    EXPECT_TRUE(pinged_early);
}

// The in-flight window is the smaller of ours and the broker's receive maximum, and nothing is lost.
TEST(Mqtt5Session, AReceiveMaximumOfTwoHoldsTheWindowAtTwo) {
    constexpr int total = 7;
    std::vector<std::uint16_t> ids;
    std::size_t widest = 0;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(connack("\x21\x00\x02"s));
            // The ids read but not yet acknowledged; its size after a silence is the window the
            // client keeps.
            std::vector<std::uint16_t> in_flight;
            while (ids.size() < total || !in_flight.empty()) {
                // Reads until the client has been quiet for 150 ms: only then is it known to be
                // holding back and not just slow. The first round takes two publishes, and each
                // PUBACK then lets one more through until all seven are out.
                while (!link.silent_for(150ms)) {
                    const std::string publish = link.read_packet();
                    if (publish.empty()) return;
                    in_flight.push_back(sent_publish(publish).id);
                    ids.push_back(in_flight.back());
                }
                widest = std::max(widest, in_flight.size());
                // Silence with nothing owed an answer means the client has stopped short;
                // returning ends the script instead of looping on.
                if (in_flight.empty()) return;
                // One at a time and oldest first, so the window is measured again after each freed
                // place.
                link.send(ack('\x40', in_flight.front()));
                in_flight.erase(in_flight.begin());
            }
            link.read_packet();
        });
        Client client = connected_client(v5_options(peer.port()));
        // All seven are queued at once, more than the window, so the client has to hold some back.
        for (int i = 0; i < total; ++i) ASSERT_TRUE(client.queue_publish("t", std::to_string(i), 1));
        int acked = 0;
        while (acked < total) {
            const Event event = next(client);
            ASSERT_TRUE(live(event));
            if (std::holds_alternative<PublishAcked>(event)) ++acked;
        }
        client.request_disconnect();
    }
    // Exactly two: a wider window breaks the broker's limit, a narrower one leaves part of it
    // unused.
    EXPECT_EQ(widest, 2u);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(total));
}

// A topic's first publish sets an alias, later ones carry only the alias; past the broker's maximum, a
// new topic goes in full.
TEST(Mqtt5Session, RepeatedTopicsGoUnderATopicAlias) {
    std::vector<Sent> sent;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            // Topic alias maximum 1: there is a single alias number to give out.
            link.send(connack("\x22\x00\x01"s));
            for (int i = 0; i < 4; ++i) {
                sent.push_back(sent_publish(link.read_packet()));
                link.send(ack('\x40', sent.back().id));
            }
            link.read_packet();
        });
        Client client = connected_client(v5_options(peer.port()));
        // The second "a/b" uses the alias again, "c" finds none left, and the last "a/b" shows
        // that "c" did not take the alias over.
        for (const char* topic : {"a/b", "a/b", "c", "a/b"}) ASSERT_TRUE(client.queue_publish(topic, "m", 1));
        for (int acked = 0; acked < 4;) {
            const Event event = next(client);
            ASSERT_TRUE(live(event));
            if (std::holds_alternative<PublishAcked>(event)) ++acked;
        }
        client.request_disconnect();
    }
    ASSERT_EQ(sent.size(), 4u);
    const std::string alias = "\x23\x00\x01"s;
    EXPECT_EQ(sent[0].topic, "a/b");
    EXPECT_EQ(sent[0].properties, alias);
    EXPECT_EQ(sent[1].topic, "");
    EXPECT_EQ(sent[1].properties, alias);
    EXPECT_EQ(sent[2].topic, "c");
    EXPECT_EQ(sent[2].properties, "");
    EXPECT_EQ(sent[3].topic, "");
}

// Refused as it is queued, with nothing sent; the connection and what follows stay.
TEST(Mqtt5Session, WhatTheBrokerCannotTakeIsRefusedBeforeSending) {
    std::string next_packet;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            // Maximum packet size 40, no retained messages, QoS 0 at most, no wildcard or shared subscriptions.
            link.send(connack("\x27\x00\x00\x00\x28\x25\x00\x24\x00\x28\x00\x2a\x00"s));
            // The first packet after the CONNECT. Had any part of a refused request gone out, it
            // would be read here in place of the accepted publish.
            next_packet = link.read_packet();
            link.read_packet();
        });
        // The limits come with the CONNACK, so the client must be connected before a request can
        // be refused as it is queued.
        Client client = connected_client(v5_options(peer.port()));
        using Feature = FeatureUnavailable::Feature;
        // A request that was wrongly accepted gives RequestRefused, which none of the checks below
        // expects, so they fail without asking a success for its error.
        const auto refused = [](const Result<void, Error>& queued) { return queued ? Error{RequestRefused{}} : queued.error(); };
        // 46 bytes: type 1, length 1, topic length 2, topic 1, property length 1 and payload 40,
        // against a limit of 40.
        EXPECT_EQ(refused(client.queue_publish("t", std::string(40, 'x'), 0)), (Error{SendOversize{46, 40}}));
        EXPECT_EQ(refused(client.queue_publish("t", "m", 0, true)), (Error{FeatureUnavailable{Feature::Retain}}));
        EXPECT_EQ(refused(client.queue_publish("t", "m", 1)), (Error{FeatureUnavailable{Feature::Qos, 0}}));
        EXPECT_EQ(refused(client.queue_subscribe("a/+", 0)), (Error{FeatureUnavailable{Feature::WildcardSubscription}}));
        // No wildcard in this filter, so only the rule on shared subscriptions can refuse it.
        EXPECT_EQ(refused(client.queue_subscribe("$share/g/a", 0)), (Error{FeatureUnavailable{Feature::SharedSubscription}}));
        ASSERT_TRUE(client.queue_publish("t", "ok", 0));
        // QoS 0 gets no acknowledgement; the event says that the link has taken the message.
        EXPECT_TRUE(std::holds_alternative<PublishWritten>(next(client)));
        client.request_disconnect();
    }
    // Six bytes follow: the topic's length and "t" make 3, the empty property block 1, the payload
    // 2.
    EXPECT_EQ(next_packet, "\x30\x06\x00\x01t\x00ok"s);
}

// The script answers three publishes and a subscription in turn, and the client must give one
// event for each, in that order, with the connection still up.
TEST(Mqtt5Session, APublishOrFilterRefusedByReasonCodeIsAnEventAndTheConnectionStays) {
    ScriptedPeer peer([&](PeerLink& link) {
        link.read_packet();
        link.send(connack(""));
        const Sent first = sent_publish(link.read_packet());
        // The property length 6 covers the reason string: its identifier 1f, a two-byte length and
        // "acl".
        link.send(ack('\x40', first.id, "\x87\x06\x1f\x00\x03" "acl"s));
        const Sent second = sent_publish(link.read_packet());
        // A PUBREC with a code of 0x80 or above ends the QoS 2 exchange at once, so the script
        // sends no PUBCOMP.
        link.send(ack('\x50', second.id, "\x97"s));
        const Sent third = sent_publish(link.read_packet());
        link.send(ack('\x40', third.id, "\x10"s));  // no matching subscribers: delivered all the same
        const std::string subscribe = link.read_packet();
        // The packet id is in bytes 2 and 3; on an empty read substr would throw.
        if (subscribe.size() < 4) return;
        // The SUBACK repeats the SUBSCRIBE's id, then has 5 bytes of properties (the reason string
        // "no"), then one reason code for the one filter.
        link.send(packet('\x90', subscribe.substr(2, 2) + "\x05\x1f\x00\x02no\x87"s));
        link.read_packet();
    });
    Client client = connected_client(v5_options(peer.port()));
    ASSERT_TRUE(client.queue_publish("t", "1", 1));
    ASSERT_TRUE(client.queue_publish("t", "2", 2));
    ASSERT_TRUE(client.queue_publish("t", "3", 1));
    ASSERT_TRUE(client.queue_subscribe("f", 1));
    std::vector<Event> events;
    // The reason strings point into what was read, valid until the next pull.
    std::vector<std::string> reasons;
    while (events.size() < 4) {
        Event event = next(client);
        ASSERT_TRUE(live(event)) << event.index();
        if (const auto* refused = std::get_if<PublishRefused>(&event)) reasons.emplace_back(refused->reason_string);
        if (const auto* refused = std::get_if<SubscriptionRefused>(&event)) reasons.emplace_back(refused->reason_string);
        events.push_back(std::move(event));
    }
    EXPECT_EQ(reasons, (std::vector<std::string>{"acl", "", "no"}));
    const auto* acl = std::get_if<PublishRefused>(&events[0]);
    ASSERT_TRUE(acl);
    EXPECT_EQ(acl->reason_code, 0x87);
    // Sequences count the publishes from 0 in the order they were queued, which ties a refusal to
    // its message.
    EXPECT_EQ(acl->sequence, 0u);
    const auto* quota = std::get_if<PublishRefused>(&events[1]);
    ASSERT_TRUE(quota);
    EXPECT_EQ(quota->reason_code, 0x97);
    EXPECT_EQ(quota->sequence, 1u);
    EXPECT_TRUE(std::holds_alternative<PublishAcked>(events[2]));
    const auto* filter = std::get_if<SubscriptionRefused>(&events[3]);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->reason_code, 0x87);
    // A refused publish is settled like an acknowledged one: it is not left over to be sent again.
    EXPECT_TRUE(client.unfinished().empty());
    client.request_disconnect();
}

// The expected error joins two packets: the code and reason string from the DISCONNECT, and the id
// "gen" the CONNACK assigned earlier, which the session must have kept.
TEST(Mqtt5Session, ABrokersDisconnectEndsTheConnectionWithItsReason) {
    ScriptedPeer peer([&](PeerLink& link) {
        link.read_packet();
        link.send(connack("\x12\x00\x03" "gen"s));
        link.send(packet('\xe0', "\x8e\x05\x1f\x00\x02hi"s));
        // Holds the link open while the client reads, so that the DISCONNECT and not a bare close
        // ends the connection.
        link.silent_for(1s);
    });
    auto client = Client::create(v5_options(peer.port()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(std::holds_alternative<Connected>(next(*client)));
    const Event event = next(*client);
    const auto* lost = std::get_if<ConnectionLost>(&event);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->error, (Error{BrokerDisconnected{0x8e, "hi", "", "gen"}}));
}

// A refused CONNECT gives ConnectionLost as the first event, with no Connected before it. The
// 3.1.1 answer has no property length at all, and its return code 1 must still come out as the
// MQTT 5 reason code.
TEST(Mqtt5Session, ARefusedConnectCarriesItsReasonCodeAndString) {
    const std::pair<std::string, Error> cases[] = {
        {connack("\x1f\x00\x04nope"s, 0x87), ConnectRefused{0x87, "nope"}},
        {connack("\x1c\x00\x05other"s, 0x9D), ConnectRefused{0x9D, "", "other"}},
        // A 3.1.1 broker's answer to a CONNECT of level 5.
        {"\x20\x02\x00\x01"s, ConnectRefused{REASON_UNSUPPORTED_PROTOCOL_VERSION}},
    };
    for (const auto& [answer, expected] : cases) {
        ScriptedPeer peer([&answer](PeerLink& link) {
            link.read_packet();
            link.send(answer);
            link.silent_for(1s);
        });
        auto client = Client::create(v5_options(peer.port()));
        ASSERT_TRUE(client);
        const Event event = next(*client);
        const auto* lost = std::get_if<ConnectionLost>(&event);
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->error, expected);
    }
}

// What the broker got wrong ends the connection, after a DISCONNECT with the reason code the standard
// gives for it.
TEST(Mqtt5Session, AMalformedPacketEndsTheConnectionWithADisconnectThatSaysWhy) {
    using Kind = PacketFault::Kind;
    // The bytes the broker sends, the error the client must end on, and the whole DISCONNECT it
    // must send first.
    struct Case {
        std::string bytes;
        Error error;
        std::string disconnect;
    };
    // In order: a reason string given twice; one that is not UTF-8; a property length of 5 with
    // nothing after it; a PUBLISH under topic alias 1; an AUTH packet. Repeats and AUTH are
    // protocol errors (0x82), undecodable bytes are malformed (0x81), and the alias has a code of
    // its own (0x94). In the first, "\x01" and "a" are separate literals because the a would be
    // read as a further hex digit.
    const Case cases[] = {
        {"\x40\x0b\x00\x01\x80\x07\x1f\x00\x01" "a\x1f\x00\x00"s,
         MalformedPacket{{Kind::PropertyRepeated, PacketType::PubAck, 0x1f}}, "\xe0\x01\x82"s},
        {"\x40\x08\x00\x01\x80\x04\x1f\x00\x01\xff"s, MalformedPacket{{Kind::PropertyNotUtf8, PacketType::PubAck, 0x1f}},
         "\xe0\x01\x81"s},
        {"\x40\x04\x00\x01\x00\x05"s, MalformedPacket{{Kind::PropertiesCut, PacketType::PubAck}}, "\xe0\x01\x81"s},
        {"\x30\x07\x00\x01t\x03\x23\x00\x01"s, MalformedPacket{{Kind::PropertyBadValue, PacketType::Publish, 0x23}},
         "\xe0\x01\x94"s},
        {"\xf0\x00"s, AuthUnsupported{}, "\xe0\x01\x82"s},
    };
    for (const Case& c : cases) {
        std::string answer;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                link.read_packet();
                link.send(connack(""));
                // Takes the client's publish first, so that a message is in flight when the faulty
                // packet arrives.
                link.read_packet();
                link.send(c.bytes);
                answer = link.read_packet();
            });
            Client client = connected_client(v5_options(peer.port()));
            ASSERT_TRUE(client.queue_publish("t", "m", 1));
            const Event event = next(client);
            const auto* lost = std::get_if<ConnectionLost>(&event);
            // PrintToString escapes the bytes, which hold zeros and unprintable values.
            ASSERT_TRUE(lost) << testing::PrintToString(c.bytes);
            EXPECT_EQ(lost->error, c.error) << testing::PrintToString(c.bytes);
        }
        EXPECT_EQ(answer, c.disconnect) << testing::PrintToString(c.bytes);
    }
}

// Each property a caller sets goes through a real broker and back as it was set.
TEST(Mqtt5Session, PropertiesRoundTripThroughMosquitto) {
    Broker broker;
    Options options = v5_options(broker.port());
    options.username = SANDBOX_USER.name;
    options.password = SANDBOX_USER.password;
    Client client = connected_client(options);
    ASSERT_TRUE(client.queue_subscribe("sandbox/alice/props", 1, SubscribeOptions{false, false, 0}));
    MessageProperties properties;
    properties.payload_format = 1;
    properties.message_expiry_s = 3600;
    properties.content_type = "text/plain; charset=utf-8";
    properties.response_topic = "sandbox/alice/reply";
    // A zero byte and bytes that are not UTF-8: correlation data is binary and must not be cut or
    // checked as text.
    properties.correlation_data = "\x00\x01\xfe\xff"s;
    // A repeated key and one outside ASCII: user properties are a list, whose repeats and order
    // must survive.
    properties.user_properties = {{"k", "1"}, {"k", "2"}, {"é", ""}};
    bool subscribed = false;
    std::optional<MessageProperties> received;
    std::string payload;
    // Bounded, because other events such as the publish's own acknowledgement may come before the
    // message.
    for (int pulls = 0; pulls < 20 && !received; ++pulls) {
        const Event event = next(client);
        ASSERT_TRUE(live(event));
        if (std::holds_alternative<Subscribed>(event)) {
            subscribed = true;
            // Only once the subscription stands: the message is not retained, so one published
            // earlier could pass before the broker had anyone to give it to.
            ASSERT_TRUE(client.queue_publish("sandbox/alice/props", "body", 1, false, properties));
        }
        if (const auto* message = std::get_if<Message>(&event)) {
            ASSERT_TRUE(message->properties);
            // Copied now, since what a message points to is valid only until the next pull.
            received = *message->properties;
            payload = message->payload;
        }
    }
    client.request_disconnect();
    ASSERT_TRUE(subscribed);
    ASSERT_TRUE(received);
    EXPECT_EQ(payload, "body");
    // The broker counts the expiry down and adds the subscription's id only where one was given.
    ASSERT_TRUE(received->message_expiry_s);
    EXPECT_LE(*received->message_expiry_s, 3600u);
    // Ten seconds of slack for the time the message spends in the broker.
    EXPECT_GE(*received->message_expiry_s, 3590u);
    // Checked above, the expiry is set back to the value sent, so that the comparison below covers
    // all the other properties at once.
    received->message_expiry_s = properties.message_expiry_s;
    EXPECT_EQ(*received, properties);
}

// mosquitto's access control answers a QoS 1 publish it refuses with 0x87, which 3.1.1 cannot say.
TEST(Mqtt5Session, APublishTheBrokersAccessControlRefusesIsRefusedWithItsReasonCode) {
    TempDir dir;
    // Declared after `dir` and so destroyed before it: the directory with the broker's
    // configuration outlasts the process handle.
    std::optional<ChildProcess> process;
    const std::uint16_t port = start_mosquitto(dir, process, [&dir](std::uint16_t port) {
        return write_broker_config(dir.path(), port, BrokerAccess::own_namespace);
    });
    // The same publish at both versions against one broker, so the protocol is all that differs.
    for (const ProtocolVersion version : {ProtocolVersion::V5, ProtocolVersion::V3_1_1}) {
        Options options = v5_options(port);
        options.protocol_version = version;
        options.username = SANDBOX_USER.name;
        options.password = SANDBOX_USER.password;
        Client client = connected_client(options);
        // Outside the sandbox/alice/ topics, which the own_namespace configuration does not let
        // this user write to.
        ASSERT_TRUE(client.queue_publish("elsewhere/x", "m", 1));
        const Event event = next(client);
        client.request_disconnect();
        if (version == ProtocolVersion::V5) {
            const auto* refused = std::get_if<PublishRefused>(&event);
            ASSERT_TRUE(refused) << event.index();
            EXPECT_EQ(refused->reason_code, 0x87);
        } else {
            // A 3.1.1 PUBACK has no room for a reason code, so the refused publish looks
            // delivered.
            EXPECT_TRUE(std::holds_alternative<PublishAcked>(event)) << event.index();
        }
    }
}

}  // namespace
