// The sandbox's publish, stream and subscription, and the client under them, against a scripted peer on a
// loopback port: the broker faults a real broker never shows, and the bytes the client answers with.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/message_format.h"
#include "manual_clock.h"
#include "mqtt/client.h"
#include "sandbox/exchange.h"
#include "sandbox/line_stream.h"
#include "sandbox/subscription.h"
#include "sandbox/mqtt_text.h"
#include "private_network.h"
#include "scripted_peer.h"
#include "test_support.h"

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// The fields a sandbox profile "alice" with client id "dev" gives, with the sandbox broker's packet limit.
Options options_for(std::string host, std::uint16_t port, std::string client_id) {
    Options options;
    options.client_id = std::move(client_id);
    options.host = std::move(host);
    options.port = port;
    options.username = "alice";
    options.password = "tok";
    options.max_packet_size = 10240;
    return options;
}

// The payload of a message or the text of a lost connection; empty for any other event.
std::string data_of(const Event& event) {
    if (const auto* message = std::get_if<Message>(&event)) return std::string(message->payload);
    if (const auto* lost = std::get_if<ConnectionLost>(&event)) return mqtt_error_text(lost->error);
    return {};
}

const MessageSink ignore_messages = [](const Message&) -> Result<void, ExchangeError> { return {}; };

std::string error_text(const Result<void, ExchangeError>& result) {
    return result ? "<success>" : result.error().message();
}

const std::string QOS2_DOWNGRADED =
    "MQTT connection error: Mqtt state: the broker answered the QoS 2 publish of packet 1 with a PUBACK: it does "
    "not complete QoS 2 exchanges, so the message may have been delivered at QoS 1";

Client subscribed_client(std::uint16_t port, std::uint16_t keep_alive_s = 30,
                         std::shared_ptr<TimeSource> time_source = nullptr) {
    Options options = options_for("127.0.0.1", port, "dev-sub");
    options.keep_alive_s = keep_alive_s;
    options.time_source = std::move(time_source);
    auto client = Client::create(options, REQUEST_QUEUE_CAPACITY);
    EXPECT_TRUE(client);
    EXPECT_TRUE(client->queue_subscribe("sandbox/alice/#"));
    return std::move(client).value();
}

TEST(MqttProtocol, TheFirstAnswerMustBeAnAcceptingConnAck) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x20\x02\x00\x02"s, "Connection refused, return code: `BadClientId`"},
        {"\x20\x02\x01\x04"s, "Connection refused, return code: `BadUserNamePassword`"},
        {"\x20\x02\x00\x06"s, "Mqtt state: Mqtt serialization/deserialization error: invalid connect return code 6"},
        {"\x40\x02\x00\x01"s, "Expected ConnAck packet, received: PUBACK, packet id 1, 4 bytes"},
        {"\x20\x02\x02\x00"s, "Mqtt state: Mqtt serialization/deserialization error: CONNACK of the wrong form"},
        {"\x20\xff\xff\xff\xff\x01"s,
         "Mqtt state: Mqtt serialization/deserialization error: remaining length longer than four bytes"},
        {""s, "I/O: connection closed by peer"},
    };
    for (const auto& [answer, expected] : cases) {
        ScriptedPeer peer([&answer](PeerLink& link) {
            link.read_packet();
            link.send(answer);
        });
        EXPECT_EQ(error_text(publish(options_for("127.0.0.1", peer.port(), "dev-pub"), "sandbox/alice/x", "m")),
                  "MQTT connection error: " + expected);
    }
}

TEST(MqttProtocol, TheFiveSecondsStartAfterTheNameLookup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
    // Three seconds to resolve, three more to the CONNACK: only the second three count.
    const auto clock = std::make_shared<ManualClock>();
    const auto pass = [clock](std::chrono::milliseconds delay) { clock->advance(delay); };
    const std::string outcome = run_with_slow_name_server({"broker.slow.test", 3s, pass}, [clock] {
        ScriptedPeer peer([&clock](PeerLink& link) {
            link.read_packet();
            clock->advance_once_waiting(3s);
            link.send(CONNACK_OK);
            if (!link.read_packet().empty()) link.send("\x40\x02\x00\x01"s);
        });
        Options options = options_for("broker.slow.test", peer.port(), "dev-pub");
        options.time_source = clock;
        return error_text(publish(options, "sandbox/alice/x", "m"));
    });
    EXPECT_EQ(outcome.substr(0, outcome.find('\n')), "<success>") << outcome;
    EXPECT_EQ(outcome.find("answered: 0"), std::string::npos) << outcome;
}

TEST(MqttProtocol, APublishEndsWithItsOwnPubAckAndBreaksOnAnyOtherAnswer) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x40\x02\x00\x01"s, "<success>"},
        {"\x40\x02\x00\x02"s, "MQTT connection error: Mqtt state: Received unsolicited ack pkid: 2"},
        {"\x70\x02\x00\x01"s, "MQTT connection error: Mqtt state: Received unsolicited ack pkid: 1"},
        {CONNACK_OK, "MQTT connection error: Mqtt state: Received a wrong packet while waiting for another packet"},
        {"\x82\x06\x00\x01\x00\x01t\x00"s,
         "MQTT connection error: Mqtt state: Received a wrong packet while waiting for another packet"},
        {""s, "MQTT connection error: Mqtt state: Io error: connection closed by peer"},
    };
    for (const auto& [answer, expected] : cases) {
        std::string published;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                published = link.read_packet();
                link.send(answer);
            });
            EXPECT_EQ(error_text(publish(options_for("127.0.0.1", peer.port(), "dev-pub"), "sandbox/alice/x", "hi")), expected);
        }
        EXPECT_EQ(published, "\x32\x15\x00\x0fsandbox/alice/x\x00\x01hi"s);
    }
}

TEST(MqttProtocol, ATopicOrFilterBeyondTheFieldLimitIsAnOversizedPacket) {
    // 65536 topic bytes: 1 + 3 length bytes + 65541 = 65545 for the PUBLISH with a one-byte payload,
    // and the same for the SUBSCRIBE (id, filter field, QoS).
    const std::string topic = "sandbox/alice/" + std::string(65536 - 14, 't');
    const std::string oversize = "MQTT connection error: Mqtt state: Cannot send packet of size '65545'. It's greater "
                                 "than the broker's maximum packet size of: '10240'";
    for (const bool subscribing : {false, true}) {
        // Refused as it is queued: no connection is even opened for it.
        LoopbackSocket listener(LoopbackSocket::Listen::yes);
        const auto result =
            subscribing ? subscribe(options_for("127.0.0.1", listener.port(), "dev-sub"),
                                    {.filter = topic, .count = 1, .sink = ignore_messages})
                        : publish(options_for("127.0.0.1", listener.port(), "dev-pub"), topic, "m");
        EXPECT_EQ(error_text(result), oversize) << subscribing;
        pollfd pending{listener.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection reached the listener " << subscribing;
    }
}

// Everything the client sent after its SUBSCRIBE, once it has closed the connection.
using Answers = std::vector<std::string>;
void collect_answers(PeerLink& link, Answers& answers) {
    for (std::string packet = link.read_packet(); !packet.empty(); packet = link.read_packet()) {
        answers.push_back(packet);
    }
}

// The first event that is neither the CONNACK nor the SUBACK.
Event first_event_after_subscribing(Client& client) {
    Event event = client.next_event();
    while (std::holds_alternative<Connected>(event) || std::holds_alternative<Subscribed>(event)) event = client.next_event();
    return event;
}

TEST(MqttProtocol, IncomingMessagesAreAcknowledgedByTheirIdsAndTheEndSaysDisconnect) {
    Answers answers;
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            accept_subscription(link);
            link.send("\x32\x08\x00\x01t\x02\x03one"s);  // QoS 1, id 0x0203
            link.send("\x30\x06\x00\x01t" "two"s);         // QoS 0: nothing to answer
            link.send("\x34\x08\x00\x01t\x00\x09six"s);  // QoS 2, id 9
            collect_answers(link, answers);
        });
        Client client = subscribed_client(peer.port());
        std::vector<std::string> payloads;
        while (payloads.size() < 3) {
            const Event event = client.next_event();
            ASSERT_FALSE(std::holds_alternative<ConnectionLost>(event)) << data_of(event);
            ASSERT_FALSE(std::holds_alternative<Ended>(event));
            if (std::holds_alternative<Message>(event)) payloads.emplace_back(data_of(event));
        }
        EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two", "six"}));
        client.request_disconnect();
        EXPECT_TRUE(std::holds_alternative<Ended>(client.next_event()));
    }  // the client goes first, so the peer sees the connection close
    EXPECT_EQ(answers, (Answers{"\x40\x02\x02\x03"s, "\x50\x02\x00\x09"s, "\xe0\x00"s}));
}

TEST(MqttProtocol, AnIncomingTopicThatIsNoTopicNameEndsTheConnectionUnacknowledged) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x32\x05\x00\x00\x00\x01m"s, "PUBLISH with an empty topic"},
        {"\x32\x07\x00\x02\xff/\x00\x01m"s, "PUBLISH with a topic that is not UTF-8"},
        {"\x32\x08\x00\x03\xed\xa0\x80\x00\x01m"s, "PUBLISH with a topic that is not UTF-8"},  // U+D800
        {"\x32\x08\x00\x03\xc0\xaf/\x00\x01m"s, "PUBLISH with a topic that is not UTF-8"},     // overlong '/'
        {"\x32\x08\x00\x03" "a\x00" "b\x00\x01m"s, "PUBLISH with U+0000 in its topic"},
        {"\x32\x08\x00\x03" "a/+\x00\x01m"s, "PUBLISH with a wildcard in its topic"},
        {"\x32\x06\x00\x01" "#\x00\x01m"s, "PUBLISH with a wildcard in its topic"},
    };
    for (const auto& [message, expected] : cases) {
        Answers answers;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                accept_subscription(link);
                link.send(message);
                collect_answers(link, answers);
            });
            Client client = subscribed_client(peer.port());
            EXPECT_EQ(data_of(first_event_after_subscribing(client)),
                      "Mqtt state: Mqtt serialization/deserialization error: " + expected);
            EXPECT_TRUE(std::holds_alternative<Ended>(client.next_event()));
        }
        EXPECT_EQ(answers, Answers{}) << expected;
    }
}

TEST(MqttProtocol, ARefusedSubscriptionEndsTheSubscriberWithItsFilter) {
    Answers answers;
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            const std::string subscribe = link.read_packet();
            link.send("\x90\x03"s + subscribe.substr(2, 2) + "\x80"s);
            collect_answers(link, answers);
        });
        EXPECT_EQ(error_text(subscribe(options_for("127.0.0.1", peer.port(), "dev-sub"), {.filter = "other/#", .sink = ignore_messages})),
                  "the broker refused the subscription to 'other/#'");
    }
    EXPECT_EQ(answers, Answers{"\xe0\x00"s});
}

TEST(MqttProtocol, AReleaseIsAnsweredWithItsCompletion) {
    Answers answers;
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            accept_subscription(link);
            link.send("\x62\x02\x00\x09"s);
            link.send("\x30\x06\x00\x01t" "end"s);
            collect_answers(link, answers);
        });
        Client client = subscribed_client(peer.port());
        EXPECT_EQ(data_of(first_event_after_subscribing(client)), "end");
        client.request_disconnect();
    }
    EXPECT_EQ(answers, (Answers{"\x70\x02\x00\x09"s, "\xe0\x00"s}));
}

TEST(MqttProtocol, AnOversizedIncomingPacketIsRefusedFromItsHeaderAndNeverAcknowledged) {
    Answers answers;
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            accept_subscription(link);
            // Announces 10239 bytes after a three-byte header: 10242 in all. The body never comes.
            link.send("\x32\xff\x4f\x00\x01t\x00\x05"s);
            collect_answers(link, answers);
        });
        Client client = subscribed_client(peer.port());
        EXPECT_EQ(data_of(first_event_after_subscribing(client)),
                  "Mqtt state: Cannot receive packet of size '10242'. It's greater than the client's maximum packet "
                  "size of: '10240'");
        EXPECT_TRUE(std::holds_alternative<Ended>(client.next_event()));
    }
    EXPECT_EQ(answers, Answers{});
}

TEST(MqttProtocol, AnUnansweredPingEndsTheConnectionAfterTheNextKeepAlivePeriod) {
    const auto clock = std::make_shared<ManualClock>();
    Answers answers;
    const auto started = clock->now();
    {
        ScriptedPeer peer([&](PeerLink& link) {
            accept_subscription(link);
            for (std::string packet = read_packet_as_time_runs(link, *clock); !packet.empty();
                 packet = read_packet_as_time_runs(link, *clock)) {
                answers.push_back(packet);
            }
        });
        Client client = subscribed_client(peer.port(), 1, clock);
        EXPECT_EQ(data_of(first_event_after_subscribing(client)), "Mqtt state: Last pingreq isn't acked");
        const auto took = clock->now() - started;
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 5s);
    }
    EXPECT_EQ(answers, Answers{"\xc0\x00"s});
}

TEST(MqttProtocol, AnsweredPingsKeepTheConnection) {
    const auto clock = std::make_shared<ManualClock>();
    ScriptedPeer peer([&clock](PeerLink& link) {
        accept_subscription(link);
        for (int ping = 0; ping < 2; ++ping) {
            if (read_packet_as_time_runs(link, *clock) != "\xc0\x00"s) return;
            link.send("\xd0\x00"s);
        }
        link.send("\x30\x07\x00\x01t" "late"s);
    });
    Client client = subscribed_client(peer.port(), 1, clock);
    const Event event = first_event_after_subscribing(client);
    EXPECT_TRUE(std::holds_alternative<Message>(event)) << data_of(event);
    EXPECT_EQ(data_of(event), "late");
}

TEST(MqttProtocol, AcknowledgementsThePeerNeverReadsEndInAFlushTimeout) {
    const auto clock = std::make_shared<ManualClock>();
    ScriptedPeer peer(
        [](PeerLink& link) {
            accept_subscription(link);
            // QoS 1 messages until the client stops reading; their acknowledgements are never read.
            const std::string message = "\x32\x05\x00\x01t\x00\x01"s;
            std::string burst;
            for (int i = 0; i < 4096; ++i) burst += message;
            while (link.send(burst)) {
            }
        },
        4096);
    Client client = subscribed_client(peer.port(), 30, clock);
    // Connected and subscribed while the time stands still: a peer thread slow to answer under load must
    // not see the connect timeout run out.
    Event event = client.next_event();
    while (!std::holds_alternative<Subscribed>(event) && !std::holds_alternative<ConnectionLost>(event)) {
        event = client.next_event();
    }
    ASSERT_TRUE(std::holds_alternative<Subscribed>(event)) << data_of(event);
    // Only a write that makes no progress for the whole stall timeout ends it, however the time runs.
    const RunningTime time(*clock, 100ms);
    while (!std::holds_alternative<ConnectionLost>(event) && !std::holds_alternative<Ended>(event)) event = client.next_event();
    EXPECT_EQ(data_of(event), "Flush timeout");
}

// The PUBLISH each QoS and retain setting puts on the wire, and how the exchange for it ends.
TEST(MqttProtocol, PublishFlagsAndTheAcknowledgementsEachQosAwaits) {
    struct Case {
        Delivery delivery;
        std::string packet;            // what the peer reads after the CONNECT
        std::vector<std::string> script;  // the peer's answers, each after reading one packet more
        std::string expected;
        std::vector<std::string> replies;  // what the client sent after the PUBLISH
    };
    const std::string body = "\x00\x0fsandbox/alice/x"s;
    const Case cases[] = {
        // QoS 0: no packet id, done once written; the DISCONNECT follows at once.
        {{0, false}, "\x30\x13"s + body + "hi", {}, "<success>", {"\xe0\x00"s}},
        {{0, true}, "\x31\x13"s + body + "hi", {}, "<success>", {"\xe0\x00"s}},
        {{1, true}, "\x33\x15"s + body + "\x00\x01hi"s, {"\x40\x02\x00\x01"s}, "<success>", {"\xe0\x00"s}},
        // QoS 2: PUBREC is answered with PUBREL (flags 0x2), PUBCOMP ends it.
        {{2, false},
         "\x34\x15"s + body + "\x00\x01hi"s,
         {"\x50\x02\x00\x01"s, "\x70\x02\x00\x01"s},
         "<success>",
         {"\x62\x02\x00\x01"s, "\xe0\x00"s}},
        // A PUBACK is how a broker that does not do QoS 2 answers it: the exchange asked for did not happen.
        {{2, false}, "\x34\x15"s + body + "\x00\x01hi"s, {"\x40\x02\x00\x01"s}, QOS2_DOWNGRADED, {}},
        // A PUBCOMP before the PUBREC, or a PUBREC for another id, is not awaited for QoS 2.
        {{2, false},
         "\x34\x15"s + body + "\x00\x01hi"s,
         {"\x70\x02\x00\x01"s},
         "MQTT connection error: Mqtt state: Received unsolicited ack pkid: 1",
         {}},
        {{2, false},
         "\x34\x15"s + body + "\x00\x01hi"s,
         {"\x50\x02\x00\x02"s},
         "MQTT connection error: Mqtt state: Received unsolicited ack pkid: 2",
         {}},
    };
    for (const Case& c : cases) {
        std::string published;
        Answers replies;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                published = link.read_packet();
                for (std::size_t i = 0; i < c.script.size(); ++i) {
                    link.send(c.script[i]);
                    if (i + 1 < c.script.size()) replies.push_back(link.read_packet());
                }
                collect_answers(link, replies);
            });
            EXPECT_EQ(error_text(publish(options_for("127.0.0.1", peer.port(), "dev-pub"), "sandbox/alice/x",
                                         "hi", c.delivery)),
                      c.expected);
        }
        EXPECT_EQ(published, c.packet);
        EXPECT_EQ(replies, c.replies) << c.packet;
    }
}

TEST(MqttProtocol, TheSubscribeCarriesTheRequestedQos) {
    for (const std::uint8_t qos : {0, 1, 2}) {
        std::string subscribe_packet;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                subscribe_packet = link.read_packet();
                link.send("\x90\x03"s + subscribe_packet.substr(2, 2) + static_cast<char>(qos));
                link.send("\x30\x04\x00\x01tm"s);
                link.read_packet();
            });
            EXPECT_EQ(error_text(subscribe(options_for("127.0.0.1", peer.port(), "dev-sub"),
                                           {.filter = "sandbox/alice/#", .qos = qos, .count = 1, .sink = ignore_messages})),
                      "<success>");
        }
        EXPECT_EQ(subscribe_packet, "\x82\x14\x00\x01\x00\x0fsandbox/alice/#"s + static_cast<char>(qos));
    }
}

TEST(MqttProtocol, AQos2MessageSentAgainBeforeItsReleaseIsDeliveredOnce) {
    Answers answers;
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            accept_subscription(link);
            link.send("\x34\x08\x00\x01t\x00\x09six"s);
            link.send("\x3c\x08\x00\x01t\x00\x09six"s);  // the same again, DUP set
            link.send("\x62\x02\x00\x09"s);
            link.send("\x34\x08\x00\x01t\x00\x09new"s);  // the id is free again once released
            link.send("\x30\x06\x00\x01t" "end"s);
            collect_answers(link, answers);
        });
        Client client = subscribed_client(peer.port());
        std::vector<std::string> payloads;
        while (payloads.empty() || payloads.back() != "end") {
            const Event event = client.next_event();
            ASSERT_TRUE(std::holds_alternative<Message>(event) || std::holds_alternative<Connected>(event) ||
                        std::holds_alternative<Subscribed>(event))
                << data_of(event);
            if (std::holds_alternative<Message>(event)) payloads.emplace_back(data_of(event));
        }
        EXPECT_EQ(payloads, (std::vector<std::string>{"six", "new", "end"}));
        client.request_disconnect();
    }
    EXPECT_EQ(answers, (Answers{"\x50\x02\x00\x09"s, "\x50\x02\x00\x09"s, "\x70\x02\x00\x09"s,
                                "\x50\x02\x00\x09"s, "\xe0\x00"s}));
}

// A stream has at most IN_FLIGHT_WINDOW messages unacknowledged; the rest follow, in order, as
// acknowledgements come, and it ends once the last one is acknowledged.
TEST(MqttProtocol, AStreamKeepsItsWindowAndEndsOnceEveryMessageIsAcknowledged) {
    constexpr std::size_t total = 200;
    std::vector<std::string> payloads;
    bool window_held = false;
    std::string last;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            const auto take = [&] { payloads.push_back(link.read_packet().substr(2 + 17 + 2)); };
            for (std::size_t i = 0; i < IN_FLIGHT_WINDOW; ++i) take();
            window_held = link.silent_for(300ms);
            for (std::size_t acked = 1; acked <= total; ++acked) {
                link.send("\x40\x02"s + static_cast<char>(acked >> 8) + static_cast<char>(acked & 0xFF));
                if (acked + IN_FLIGHT_WINDOW <= total) take();
            }
            last = link.read_packet();
        });
        std::size_t next = 0;
        std::string line;
        const LineSource lines = [&](std::chrono::milliseconds) -> Result<SourcedLine, ExchangeError> {
            if (next == total) return SourcedLine{SourcedLine::Kind::End, {}};
            line = std::to_string(next++);
            return SourcedLine{SourcedLine::Kind::Line, line};
        };
        const auto sent =
            publish_stream(options_for("127.0.0.1", peer.port(), "dev-pub"), {.topic = "sandbox/alice/x", .source = lines});
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(*sent, total);
    }
    EXPECT_TRUE(window_held);
    ASSERT_EQ(payloads.size(), total);
    for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(payloads[i], std::to_string(i));
    EXPECT_EQ(last, "\xe0\x00"s);
}

// A source with nothing to give for longer than the keep-alive period must not cost the connection:
// the stream keeps pinging while it waits.
TEST(MqttProtocol, AStreamWaitingOnASlowSourceKeepsTheConnectionAlive) {
    int pings = 0;
    {
        const auto clock = std::make_shared<ManualClock>();
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            for (std::string packet = read_packet_as_time_runs(link, *clock); packet == "\xc0\x00"s;
                 packet = read_packet_as_time_runs(link, *clock)) {
                ++pings;
                link.send("\xd0\x00"s);
            }
        });
        // The peer's loop above ends at the first packet that is no PINGREQ: the PUBLISH, left unanswered
        // here, so the QoS 0 message is the one that can complete.
        Options options = options_for("127.0.0.1", peer.port(), "dev-pub");
        options.keep_alive_s = 1;
        options.time_source = clock;
        // Three keep-alive periods and more: two pings are due.
        const auto ready_at = clock->now() + 3600ms;
        bool given = false;
        const LineSource slow = [&](std::chrono::milliseconds wait) -> Result<SourcedLine, ExchangeError> {
            if (given) return SourcedLine{SourcedLine::Kind::End, {}};
            if (clock->now() < ready_at) {
                // Waits as standard input is waited on: the whole of `wait`, on the clock.
                pollfd nothing{-1, 0, 0};
                for (const auto until = clock->now() + wait; clock->now() < until;) {
                    const auto before = clock->now();
                    (void)clock->wait(nothing, until);
                    // Nobody moves the clock any more (the peer is gone): the stream finds out on its connection.
                    if (clock->now() == before) break;
                }
                return SourcedLine{SourcedLine::Kind::NotYet, {}};
            }
            given = true;
            return SourcedLine{SourcedLine::Kind::Line, "reading"};
        };
        const auto sent = publish_stream(options, {.topic = "sandbox/alice/x", .source = slow, .delivery = {0, false}});
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(*sent, 1u);
    }
    EXPECT_GE(pings, 2);
}

// A pull with a deadline gives TimedOut and leaves the connection as it was.
TEST(MqttProtocol, APullPastItsDeadlineTimesOutAndTheConnectionGoesOn) {
    const auto clock = std::make_shared<ManualClock>();
    ScriptedPeer peer([&clock](PeerLink& link) {
        accept_subscription(link);
        // 400 ms on the client's clock, moved on while it waits, before the message.
        if (!silent_as_time_runs(link, *clock, 400ms)) return;
        link.send("\x30\x07\x00\x01t" "late"s);
        link.read_packet();
    });
    Client client = subscribed_client(peer.port(), 30, clock);
    Event event = client.next_event();
    while (!std::holds_alternative<Subscribed>(event)) event = client.next_event();
    const auto started = clock->now();
    EXPECT_TRUE(std::holds_alternative<TimedOut>(client.next_event(clock->now() + 100ms)));
    EXPECT_GE(clock->now() - started, 100ms);
    EXPECT_LT(clock->now() - started, 400ms);
    EXPECT_EQ(data_of(client.next_event(clock->now() + 5s)), "late");
}

// A topic a hostile broker fills with control characters reaches the terminal escaped: no forged line,
// no escape sequence.
TEST(MqttProtocol, ATopicWithControlCharactersIsShownEscaped) {
    std::string out;
    {
        ScriptedPeer peer([](PeerLink& link) {
            accept_subscription(link);
            const std::string topic = "t\nforged\x1b]52;c;QQ==\x07";
            link.send("\x30"s + static_cast<char>(2 + topic.size() + 1) + '\0' + static_cast<char>(topic.size()) +
                      topic + "m");
            (void)link.read_packet();
        });
        const MessageSink render = [&out](const Message& message) -> Result<void, ExchangeError> {
            append_message_line(out, message, TopicLines{});
            return {};
        };
        const auto received =
            subscribe(options_for("127.0.0.1", peer.port(), "dev-sub"), {.filter = "sandbox/alice/#", .count = 1, .sink = render});
        EXPECT_EQ(error_text(received), "<success>");
    }
    EXPECT_EQ(out, "t\\x0aforged\\x1b]52;c;QQ==\\x07 m\n");
}

// The subscriber's output as the peer can wait for it: one byte down a pipe for each line written.
class LinesOut {
public:
    LinesOut() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~LinesOut() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    LinesOut(const LinesOut&) = delete;
    LinesOut& operator=(const LinesOut&) = delete;

    MessageSink sink() {
        return [this](const Message&) -> Result<void, ExchangeError> {
            ++gathered_;
            return {};
        };
    }
    SinkFlush flush() {
        return [this]() -> Result<void, ExchangeError> {
            const std::string bytes(std::exchange(gathered_, 0), 'l');
            if (::write(fds_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
                return unexpected(ExchangeError::output("pipe"));
            }
            return {};
        };
    }
    // Waits, bounded, for the next line; false if none came.
    bool wait_for_line() {
        pollfd target{fds_[0], POLLIN, 0};
        char byte;
        return ::poll(&target, 1, 10000) == 1 && ::read(fds_[0], &byte, 1) == 1;
    }

private:
    int fds_[2];
    std::size_t gathered_ = 0;
};

std::string packet_id(int id) { return {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)}; }

// Each message goes out only once the line of the one before is written: a subscriber that kept lines
// back for more messages would leave the peer waiting. The acknowledgements of such a run are still held
// for a moment and go out together: fewer writes than messages, all of them in order before the end.
TEST(MqttProtocol, EachLineIsOutBeforeTheNextMessageAndAcknowledgementsGoTogether) {
    constexpr int MESSAGES = 200;
    Answers answers;
    int line_missing_after = 0;
    std::uint32_t writes = 0;
    LinesOut lines;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            accept_subscription(link);
            link.send_without_delay();
            const std::uint32_t before = link.data_segments_in();
            for (int id = 1; id <= MESSAGES; ++id) {
                link.send("\x32\x06\x00\x01t"s + packet_id(id) + "m");
                if (!lines.wait_for_line()) {
                    line_missing_after = id;
                    break;
                }
            }
            collect_answers(link, answers);
            writes = link.data_segments_in() - before;
        });
        const auto received = subscribe(options_for("127.0.0.1", peer.port(), "dev-sub"),
                                        {.filter = "sandbox/alice/#", .count = MESSAGES, .sink = lines.sink(), .flush = lines.flush()});
        EXPECT_EQ(error_text(received), "<success>");
    }
    EXPECT_EQ(line_missing_after, 0);
    Answers expected;
    for (int id = 1; id <= MESSAGES; ++id) expected.push_back("\x40\x02"s + packet_id(id));
    expected.push_back("\xe0\x00"s);
    EXPECT_EQ(answers, expected);
    EXPECT_LT(writes, static_cast<std::uint32_t>(MESSAGES));
}

// `sub -n N` ends only once each of its N messages is acknowledged, a QoS 2 one through its PUBCOMP, even
// when they all came in one read and nothing more ever arrives.
TEST(MqttProtocol, EveryMessageOfTheCountIsAcknowledgedBeforeTheEnd) {
    Answers answers;
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            accept_subscription(link);
            link.send("\x32\x06\x00\x01t\x00\x01" "a"
                      "\x32\x06\x00\x01t\x00\x02" "b"
                      "\x34\x06\x00\x01t\x00\x03" "c"
                      "\x32\x06\x00\x01t\x00\x04" "d"s);
            // The release follows the PUBREC, as a broker sends it.
            for (std::string packet = link.read_packet(); !packet.empty(); packet = link.read_packet()) {
                answers.push_back(packet);
                if (packet == "\x50\x02\x00\x03"s) break;
            }
            link.send("\x62\x02\x00\x03"s);
            collect_answers(link, answers);
        });
        const auto received =
            subscribe(options_for("127.0.0.1", peer.port(), "dev-sub"), {.filter = "sandbox/alice/#", .count = 4, .sink = ignore_messages});
        EXPECT_EQ(error_text(received), "<success>");
    }
    EXPECT_EQ(answers, (Answers{"\x40\x02\x00\x01"s, "\x40\x02\x00\x02"s, "\x50\x02\x00\x03"s, "\x40\x02\x00\x04"s,
                                "\x70\x02\x00\x03"s, "\xe0\x00"s}));
}

// A broker that never releases a QoS 2 message holds the subscriber only for the release wait of its own
// setting, not for the connection's or the acknowledgements' deadlines; the message was handed on once.
TEST(MqttProtocol, AMissingReleaseIsWaitedForOnlyTheReleaseTimeout) {
    Answers answers;
    Options options;
    std::chrono::steady_clock::duration took{};
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            accept_subscription(link);
            link.send("\x34\x06\x00\x01t\x00\x07" "q"s);
            collect_answers(link, answers);
        });
        options = options_for("127.0.0.1", peer.port(), "dev-sub");
        options.release_timeout = std::chrono::milliseconds(200);
        int delivered = 0;
        const MessageSink count = [&delivered](const Message&) -> Result<void, ExchangeError> {
            ++delivered;
            return {};
        };
        const auto started = std::chrono::steady_clock::now();
        const auto received = subscribe(options, {.filter = "sandbox/alice/#", .count = 1, .sink = count});
        took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error_text(received), "<success>");
        EXPECT_EQ(delivered, 1);
    }
    EXPECT_LT(took, options.connect_timeout);
    EXPECT_EQ(answers, (Answers{"\x50\x02\x00\x07"s, "\xe0\x00"s}));
}

// A single publish is done at its own completion: written whole at QoS 0, with nothing to wait for, and
// never by a stream that ended before it.
TEST(MqttProtocol, AQosZeroPublishIsDoneOnceWritten) {
    Answers answers;
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            (void)link.read_packet();
            link.send(CONNACK_OK);
            collect_answers(link, answers);
        });
        EXPECT_EQ(error_text(publish(options_for("127.0.0.1", peer.port(), "dev-pub"), "sandbox/alice/x", "m", {0, false})),
                  "<success>");
    }
    ASSERT_EQ(answers.size(), 2U);
    EXPECT_EQ(answers[0], "\x30\x12\x00\x0fsandbox/alice/xm"s);
    EXPECT_EQ(answers[1], "\xe0\x00"s);
}

// The stream's lines as a source: each in turn, then the end, or `error` in place of the end.
LineSource lines_of(const std::vector<std::string>& lines, const std::optional<ExchangeError>& error = std::nullopt) {
    return [&lines, error, next = std::size_t{0}](std::chrono::milliseconds) mutable -> Result<SourcedLine, ExchangeError> {
        if (next < lines.size()) return SourcedLine{SourcedLine::Kind::Line, lines[next++]};
        if (error) return unexpected(*error);
        return SourcedLine{SourcedLine::Kind::End, {}};
    };
}

// The payload of a PUBLISH to sandbox/alice/x as the peer read it, and its packet id (0 for QoS 0).
std::string payload_of(const std::string& publish) {
    const std::size_t header = (static_cast<unsigned char>(publish[1]) & 0x80) ? 3 : 2;
    const std::size_t id_size = (publish[0] & 0x06) ? 2 : 0;
    return publish.substr(header + 2 + 15 + id_size);
}
std::string id_of(const std::string& publish) {
    const std::size_t header = (static_cast<unsigned char>(publish[1]) & 0x80) ? 3 : 2;
    return publish.substr(header + 2 + 15, 2);
}

// A broker that acknowledges every QoS 1 PUBLISH and keeps their payloads, until the client disconnects.
void acknowledge_publishes(PeerLink& link, std::vector<std::string>& payloads) {
    link.read_packet();
    link.send(CONNACK_OK);
    for (std::string packet = link.read_packet(); (packet[0] & 0xF0) == 0x30; packet = link.read_packet()) {
        payloads.push_back(payload_of(packet));
        link.send("\x40\x02"s + id_of(packet));
    }
}

// A line that fits the line limit but whose PUBLISH does not is known to be too large once it is read:
// the lines before it are delivered and acknowledged, the one after it is never read. A PUBLISH of 1 + 2
// length bytes, 2 + 15 topic bytes and 2 id bytes holds 10218 payload bytes at most.
TEST(MqttProtocol, AStreamDeliversTheLinesBeforeALineWhosePacketIsTooLarge) {
    const std::vector<std::string> lines = {"one", std::string(10218, 'f'), std::string(10219, 'l'), "never"};
    std::vector<std::string> payloads;
    std::string outcome;
    {
        ScriptedPeer peer([&payloads](PeerLink& link) { acknowledge_publishes(link, payloads); });
        const auto sent = publish_stream(options_for("127.0.0.1", peer.port(), "dev-pub"),
                                         {.topic = "sandbox/alice/x", .source = lines_of(lines)});
        outcome = sent ? "<published " + std::to_string(*sent) + ">" : sent.error().message();
    }
    EXPECT_EQ(outcome,
              "MQTT connection error: Mqtt state: Cannot send packet of size '10241'. It's greater than the broker's "
              "maximum packet size of: '10240'\nlines delivered before the error: 2");
    EXPECT_EQ(payloads, (std::vector<std::string>{"one", std::string(10218, 'f')}));
}

// Once the broker has accepted the connection, a stream that fails says how many lines were delivered
// as asked; before that, there is nothing to count.
TEST(MqttProtocol, AStreamThatFailsSaysHowManyLinesWereDelivered) {
    struct Case {
        std::string name;
        std::uint8_t qos;
        std::optional<ExchangeError> source_error;
        std::function<void(PeerLink&)> script;
        std::string expected;
    };
    const std::vector<std::string> lines = {"a", "b", "c", "d", "e"};
    const auto connected = [](PeerLink& link) {
        link.read_packet();
        link.send(CONNACK_OK);
    };
    const Case cases[] = {
        {"refused", 1, std::nullopt,
         [](PeerLink& link) {
             link.read_packet();
             link.send("\x20\x02\x00\x05"s);
         },
         "MQTT connection error: Connection refused, return code: `NotAuthorized`"},
        // All five are read, so the close is orderly: two acknowledged, then the cut.
        {"cut", 1, std::nullopt,
         [&](PeerLink& link) {
             connected(link);
             std::vector<std::string> ids;
             for (int i = 0; i < 5; ++i) ids.push_back(id_of(link.read_packet()));
             link.send("\x40\x02"s + ids[0] + "\x40\x02"s + ids[1]);
             link.silent_for(200ms);
         },
         "MQTT connection error: Mqtt state: Io error: connection closed by peer\nlines delivered before the error: 2"},
        {"source", 1, ExchangeError::input("failed to read standard input: Input/output error (os error 5)"),
         [](PeerLink& link) {
             std::vector<std::string> payloads;
             acknowledge_publishes(link, payloads);
         },
         "failed to read standard input: Input/output error (os error 5)\nlines delivered before the error: 5"},
        // The first message through its PUBCOMP, the second answered with a PUBACK: delivered, but not as asked.
        {"downgraded", 2, std::nullopt,
         [&](PeerLink& link) {
             connected(link);
             const std::string first = id_of(link.read_packet());
             const std::string second = id_of(link.read_packet());
             link.send("\x50\x02"s + first + "\x70\x02"s + first + "\x40\x02"s + second);
             link.silent_for(200ms);
         },
         "MQTT connection error: Mqtt state: the broker answered the QoS 2 publish of packet 2 with a PUBACK: it "
         "does not complete QoS 2 exchanges, so the message may have been delivered at QoS 1\n"
         "lines delivered before the error: 1"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer(c.script);
        const auto sent = publish_stream(options_for("127.0.0.1", peer.port(), "dev-pub"),
                                         {.topic = "sandbox/alice/x", .source = lines_of(lines, c.source_error), .delivery = {c.qos, false}});
        EXPECT_EQ(sent ? "<published>" : sent.error().message(), c.expected) << c.name;
    }
}

// A broker that keeps answering pings but never acknowledges a message: each acknowledgement awaited has
// its deadline, and the error names the one that did not come.
TEST(MqttProtocol, AnAcknowledgementThatNeverComesEndsTheExchangeAtItsDeadline) {
    struct Case {
        std::uint8_t qos;
        bool answer_pubrec;
        std::string expected;
    };
    const Case cases[] = {
        {1, false, "no PUBACK for packet 1 within 1500 ms"},
        {2, false, "no PUBREC for packet 1 within 1500 ms"},
        {2, true, "no PUBCOMP for packet 1 within 1500 ms"},
    };
    for (const Case& c : cases) {
        const auto clock = std::make_shared<ManualClock>();
        int pings = 0;
        const auto started = clock->now();
        {
            ScriptedPeer peer([&](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                const std::string publish = link.read_packet();
                if (c.answer_pubrec) link.send("\x50\x02"s + id_of(publish));
                // Bounded, as pings would keep it going.
                for (std::string packet = read_packet_as_time_runs(link, *clock);
                     !packet.empty() && clock->now() - started < 4s; packet = read_packet_as_time_runs(link, *clock)) {
                    if (packet == "\xc0\x00"s) {
                        ++pings;
                        link.send("\xd0\x00"s);
                    }
                }
            });
            Options options = options_for("127.0.0.1", peer.port(), "dev-pub");
            options.keep_alive_s = 1;
            options.ack_timeout = 1500ms;
            options.time_source = clock;
            EXPECT_EQ(error_text(publish(options, "sandbox/alice/x", "hi", {c.qos, false})),
                      "MQTT connection error: Mqtt state: " + c.expected);
        }
        const auto took = clock->now() - started;
        EXPECT_GE(took, 1500ms) << c.expected;
        EXPECT_LT(took, 5s) << c.expected;
        EXPECT_GE(pings, 1) << c.expected;
    }
}

// The loop's cycle and a stream with a full window wait on acknowledgements the same way.
TEST(MqttProtocol, ALoopAndAStreamWaitForAcknowledgementsNoLongerThanTheDeadline) {
    // Answers nothing as time runs; gives up once the client has sent nothing for 5 s.
    const auto silent_on = [](ManualClock& clock) {
        return [&clock](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            while (!silent_as_time_runs(link, clock, 5s) && !link.read_packet().empty()) {
            }
        };
    };
    {
        const auto clock = std::make_shared<ManualClock>();
        ScriptedPeer peer(silent_on(*clock));
        Options options = options_for("127.0.0.1", peer.port(), "dev-pub");
        options.ack_timeout = 300ms;
        options.time_source = clock;
        const ExchangeError error =
            publish_loop(options, "sandbox/alice/x", "hi", 100, [] { return Result<void, ExchangeError>{}; });
        EXPECT_EQ(error.message(), "MQTT connection error: Mqtt state: no PUBACK for packet 1 within 300 ms");
    }
    {
        const auto clock = std::make_shared<ManualClock>();
        ScriptedPeer peer(silent_on(*clock));
        Options options = options_for("127.0.0.1", peer.port(), "dev-pub");
        options.ack_timeout = 300ms;
        options.time_source = clock;
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < 2 * IN_FLIGHT_WINDOW; ++i) lines.push_back(std::to_string(i));
        const auto sent = publish_stream(options, {.topic = "sandbox/alice/x", .source = lines_of(lines)});
        EXPECT_EQ(sent ? "<published>" : sent.error().message(),
                  "MQTT connection error: Mqtt state: no PUBACK for packet 1 within 300 ms\n"
                  "lines delivered before the error: 0");
    }
}

// A broker that never answers the SUBSCRIBE, though it answers pings: the SUBACK has its deadline, and a
// wait counts from the start of the run, not from a SUBACK that may never come.
TEST(MqttProtocol, TheSubAckHasADeadlineAndAWaitBoundsTheWholeRun) {
    struct Case {
        std::string name;
        std::optional<std::uint32_t> count;
        std::optional<std::uint64_t> wait_ms;
        std::optional<std::chrono::milliseconds> suback_delay;  // then one message; never without
        std::chrono::milliseconds suback_timeout;
        std::string expected;
        std::chrono::milliseconds longest;
    };
    const Case cases[] = {
        {"no SUBACK", std::nullopt, std::nullopt, std::nullopt, 300ms,
         "MQTT connection error: Mqtt state: no SUBACK for packet 1 within 300 ms", 2s},
        {"wait without a SUBACK", 1, 200, std::nullopt, 5s,
         "the broker did not acknowledge the subscription within 200 ms", 1s},
        {"wait from the start", 2, 1000, 600ms, 5s, "received 1 of 2 messages within 1000 ms", 1500ms},
    };
    for (const Case& c : cases) {
        const auto clock = std::make_shared<ManualClock>();
        const auto started = clock->now();
        {
            ScriptedPeer peer([&c, &clock](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                const std::string subscribe = link.read_packet();
                if (c.suback_delay && silent_as_time_runs(link, *clock, *c.suback_delay)) {
                    link.send("\x90\x03"s + subscribe.substr(2, 2) + "\x01"s);
                    link.send(
                        "\x30\x06\x00\x01t"
                        "one"s);
                }
                while (!read_packet_as_time_runs(link, *clock).empty()) {
                }
            });
            Options options = options_for("127.0.0.1", peer.port(), "dev-sub");
            options.suback_timeout = c.suback_timeout;
            options.time_source = clock;
            EXPECT_EQ(error_text(subscribe(options, {.filter = "sandbox/alice/#", .count = c.count, .wait_ms = c.wait_ms, .sink = ignore_messages})),
                      c.expected)
                << c.name;
        }
        EXPECT_LT(clock->now() - started, c.longest) << c.name;
    }
}

}  // namespace

namespace {

// Accepts connections one after the other on one port and plays the next script on each. With a clock, it
// moves the clock on while the client waits between connections.
class ScriptedPeers {
public:
    explicit ScriptedPeers(std::vector<std::function<void(PeerLink&)>> scripts, ManualClock* clock = nullptr)
        : listener_(LoopbackSocket::Listen::yes), thread_([this, clock, scripts = std::move(scripts)] {
              for (const auto& script : scripts) {
                  if (!connection_came(clock)) return;
                  const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                  if (fd < 0) return;
                  PeerLink link(fd);
                  script(link);
                  ::close(fd);
              }
          }) {}
    ~ScriptedPeers() { thread_.join(); }

    std::uint16_t port() const { return listener_.port(); }

private:
    bool connection_came(ManualClock* clock) {
        pollfd target{listener_.fd(), POLLIN, 0};
        if (!clock) return ::poll(&target, 1, 10000) == 1;
        for (int glance = 0; glance < 10000; ++glance) {
            if (::poll(&target, 1, 0) == 1) return true;
            if (clock->waiting_at_now(1ms)) clock->advance(10ms);
        }
        return false;
    }

    LoopbackSocket listener_;
    std::thread thread_;
};

const ReconnectNotice quiet_reconnect = [](std::chrono::milliseconds, const ExchangeError&) {};

}  // namespace

// A QoS 2 message handed on, then the connection cut before its PUBREC reached the broker: a broker that
// kept the session sends it again with DUP, and that copy is only answered. A broker that kept nothing
// may use the same id for a new message, which is handed on.
TEST(MqttProtocol, AQos2MessageHandedOnBeforeACutIsDeliveredOnceOnTheKeptSession) {
    struct Case {
        std::string connack;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"\x20\x02\x01\x00"s, {"one", "two"}},
        {"\x20\x02\x00\x00"s, {"one", "one again"}},
    };
    for (const Case& c : cases) {
        const auto clock = std::make_shared<ManualClock>();
        Answers answers;
        LinesOut lines;
        std::vector<std::string> payloads;
        {
            ScriptedPeers peers({
                [&lines](PeerLink& link) {
                    accept_subscription(link);
                    link.send("\x34\x08\x00\x01t\x00\x05one"s);
                    // The line is out; the PUBREC that follows is lost with the connection.
                    lines.wait_for_line();
                },
                [&c, &answers, &clock](PeerLink& link) {
                    link.read_packet();
                    link.send(c.connack);
                    const std::string subscribe = link.read_packet();
                    link.send("\x90\x03"s + subscribe.substr(2, 2) + "\x01"s);
                    if (c.connack[2] == '\x01') {
                        link.send("\x3c\x08\x00\x01t\x00\x05one"s);  // DUP
                        answers.push_back(link.read_packet());
                        link.send("\x62\x02\x00\x05"s);
                        answers.push_back(link.read_packet());
                        link.send("\x34\x08\x00\x01t\x00\x06two"s);
                    } else {
                        link.send("\x34\x0e\x00\x01t\x00\x05one again"s);
                    }
                    // The last PUBREL never comes: the client waits out its release time.
                    for (std::string packet = read_packet_as_time_runs(link, *clock); !packet.empty();
                         packet = read_packet_as_time_runs(link, *clock)) {
                        answers.push_back(packet);
                    }
                },
            }, clock.get());
            Options options = options_for("127.0.0.1", peers.port(), "dev-sub");
            options.clean_session = false;
            options.release_timeout = 200ms;
            options.time_source = clock;
            const MessageSink sink = [&payloads, &lines](const Message& message) -> Result<void, ExchangeError> {
                payloads.emplace_back(message.payload);
                return lines.sink()(message);
            };
            const auto received =
                subscribe(options, {.filter = "sandbox/alice/#", .qos = 2, .count = 2, .sink = sink, .flush = lines.flush(), .reconnect = quiet_reconnect});
            EXPECT_EQ(error_text(received), "<success>");
        }
        EXPECT_EQ(payloads, c.expected);
        if (c.connack[2] == '\x01') {
            ASSERT_GE(answers.size(), 3u);
            EXPECT_EQ(answers[0], "\x50\x02\x00\x05"s);  // the copy answered
            EXPECT_EQ(answers[1], "\x70\x02\x00\x05"s);  // and completed
            EXPECT_EQ(answers[2], "\x50\x02\x00\x06"s);
        }
    }
}

// A subscriber that writes its lines in batches acknowledges a message only once its line is out: a run
// that ends before the write leaves it unacknowledged, for the broker to send again.
TEST(MqttProtocol, AMessageIsAcknowledgedOnlyOnceItsLineIsWritten) {
    Answers answers;
    {
        ScriptedPeer peer([&](PeerLink& link) {
            accept_subscription(link);
            link.send("\x32\x06\x00\x01t\x00\x01" "a"
                      "\x32\x06\x00\x01t\x00\x02" "b"s);
            // The flush below fails: nothing is written, and no PUBACK may come before the end.
            collect_answers(link, answers);
        });
        int handed = 0;
        const MessageSink sink = [&handed](const Message&) -> Result<void, ExchangeError> {
            ++handed;
            return {};
        };
        const SinkFlush broken = []() -> Result<void, ExchangeError> {
            return unexpected(ExchangeError::output("Broken pipe (os error 32)"));
        };
        const auto received = subscribe(options_for("127.0.0.1", peer.port(), "dev-sub"),
                                        {.filter = "sandbox/alice/#", .sink = sink, .flush = broken});
        EXPECT_EQ(error_text(received), "failed to write to standard output: Broken pipe (os error 32)");
        EXPECT_EQ(handed, 2);
    }
    EXPECT_EQ(answers, Answers{});
}

// A broker that never acknowledges a clear: --wait ends the run on time with how far clearing got, with
// --retained-only (its quiet end comes first) and without it (the wait ends it).
TEST(MqttProtocol, AWaitBoundsClearsTheBrokerNeverAcknowledges) {
    for (const auto keep : {RetainedHandling::Keep::Only, RetainedHandling::Keep::All}) {
        const auto clock = std::make_shared<ManualClock>();
        const auto started = clock->now();
        {
            ScriptedPeer peer([&clock](PeerLink& link) {
                accept_subscription(link);
                link.send("\x31\x14\x00\x0fsandbox/alice/rkept"s);  // retained, QoS 0
                while (!read_packet_as_time_runs(link, *clock).empty()) {
                }
            });
            Options options = options_for("127.0.0.1", peer.port(), "dev-sub");
            options.ack_timeout = 8s;
            options.time_source = clock;
            const auto received = subscribe(options, {.filter = "sandbox/alice/#", .wait_ms = 1000, .sink = ignore_messages,
                                                .retained = RetainedHandling{keep, "sandbox/alice"}});
            EXPECT_EQ(error_text(received), "cleared 0 of 1 retained messages within 1000 ms");
        }
        EXPECT_LT(clock->now() - started, 3s);
    }
}

// --retained-only ends once retained messages stop coming for RETAINED_GRACE, counted on each connection
// from its own SUBACK and again from each retained message: slow retained messages are all taken, and so
// are those of a connection made again after a cut.
TEST(MqttProtocol, TheRetainedMessagesTimeRestartsWithEachOneAndOnEachConnection) {
    const auto retained = [](std::string_view payload) {
        return "\x31"s + static_cast<char>(3 + payload.size()) + "\x00\x01t"s + std::string(payload);
    };
    // Each case's own; the peers move it on as the client waits.
    std::shared_ptr<ManualClock> clock;
    const auto until_closed = [&clock](PeerLink& link) {
        while (!read_packet_as_time_runs(link, *clock).empty()) {
        }
    };
    const auto slow = [&](PeerLink& link) {
        accept_subscription(link);
        for (const char* payload : {"one", "two", "three"}) {
            link.send(retained(payload));
            silent_as_time_runs(link, *clock, RETAINED_GRACE * 7 / 10);
        }
        until_closed(link);
    };
    const auto cut = [&clock](PeerLink& link) {
        accept_subscription(link);
        silent_as_time_runs(link, *clock, 100ms);
    };
    const auto late = [&](PeerLink& link) {
        link.read_packet();
        link.send(CONNACK_OK);
        const std::string subscribe = link.read_packet();
        if (subscribe.size() < 4) return;  // a subscriber that gave up at once
        link.send("\x90\x03"s + subscribe.substr(2, 2) + "\x01"s);
        silent_as_time_runs(link, *clock, RETAINED_GRACE / 2);
        link.send(retained("after the cut"));
        until_closed(link);
    };
    struct Case {
        std::string name;
        std::vector<std::function<void(PeerLink&)>> scripts;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"slow", {slow}, {"one", "two", "three"}},
        {"cut", {cut, late}, {"after the cut"}},
    };
    for (const Case& c : cases) {
        clock = std::make_shared<ManualClock>();
        std::vector<std::string> payloads;
        {
            ScriptedPeers peers(c.scripts, clock.get());
            const MessageSink sink = [&payloads](const Message& message) -> Result<void, ExchangeError> {
                payloads.emplace_back(message.payload);
                return {};
            };
            const SinkFlush flush = [] { return Result<void, ExchangeError>{}; };
            const RetainedHandling only{RetainedHandling::Keep::Only, std::nullopt};
            Options options = options_for("127.0.0.1", peers.port(), "dev-sub");
            options.time_source = clock;
            const auto received = subscribe(options,
                                            {.filter = "sandbox/alice/#", .sink = sink, .flush = flush,
                                             .reconnect = quiet_reconnect, .retained = only});
            EXPECT_EQ(error_text(received), "<success>") << c.name;
        }
        EXPECT_EQ(payloads, c.expected) << c.name;
    }
}
