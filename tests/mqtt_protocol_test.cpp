// The client against a scripted peer on a loopback port: the broker faults a real broker never shows,
// and the bytes the client answers with.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/message_format.h"
#include "mqtt/client.h"
#include "sandbox/exchange.h"
#include "private_network.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

const Profile PROFILE{"alice", "dev", "tok"};
const std::string CONNACK_OK = "\x20\x02\x00\x00"s;

// One accepted connection, as the peer sees it.
class PeerLink {
public:
    explicit PeerLink(int fd) : fd_(fd) {}

    // One whole packet from the client; "" once it has closed or after 10 s of silence.
    std::string read_packet() {
        std::string packet;
        if (!read_bytes(packet, 2)) return "";
        // The remaining length ends with the first byte that has no continuation bit.
        while (packet.back() & 0x80) {
            if (packet.size() == 5 || !read_bytes(packet, 1)) return "";
        }
        std::size_t length = 0, multiplier = 1;
        for (std::size_t i = 1; i < packet.size(); ++i, multiplier *= 128) {
            length += (static_cast<unsigned char>(packet[i]) & 0x7F) * multiplier;
        }
        return read_bytes(packet, length) ? packet : "";
    }

    // True when the client sends nothing for `quiet`.
    bool silent_for(std::chrono::milliseconds quiet) {
        pollfd target{fd_, POLLIN, 0};
        return ::poll(&target, 1, static_cast<int>(quiet.count())) == 0;
    }

    // Segments with data that came in so far: the client's writes, unless the kernel merged some.
    std::uint32_t data_segments_in() const {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
        return info.tcpi_data_segs_in;
    }

    // Each send goes out at once, not held back until the client's TCP acknowledges the one before.
    void send_without_delay() {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    // False once the client no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

private:
    bool read_bytes(std::string& into, std::size_t count) {
        for (; count > 0; --count) {
            pollfd target{fd_, POLLIN, 0};
            char byte;
            if (::poll(&target, 1, 10000) != 1 || ::read(fd_, &byte, 1) != 1) return false;
            into += byte;
        }
        return true;
    }

    int fd_;
};
// Accepts one connection and plays `script` on it on its own thread, then closes it.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(PeerLink&)> script, int receive_buffer = 0)
        : thread_([this, script = std::move(script)] {
              pollfd target{listener_.fd(), POLLIN, 0};
              if (::poll(&target, 1, 10000) != 1) return;
              const int fd = ::accept(listener_.fd(), nullptr, nullptr);
              if (fd < 0) return;
              PeerLink link(fd);
              script(link);
              ::close(fd);
          }) {
        if (receive_buffer > 0) {
            ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
    }
    ~ScriptedPeer() { thread_.join(); }

    std::uint16_t port() const { return listener_.port(); }

private:
    LoopbackSocket listener_{LoopbackSocket::Listen::yes};
    std::thread thread_;
};

// The payload of a message or the text of a lost connection; empty for any other event.
std::string data_of(const MqttEvent& event) {
    if (const auto* message = std::get_if<Message>(&event)) return std::string(message->payload);
    if (const auto* lost = std::get_if<ConnectionLost>(&event)) return lost->text;
    return {};
}

const MessageSink ignore_messages = [](const Message&) -> Result<void, MqttError> { return {}; };

std::string error_text(const Result<void, MqttError>& result) {
    return result ? "<success>" : result.error().message();
}

MqttClient subscribed_client(std::uint16_t port, std::uint16_t keep_alive_s = 30) {
    MqttOptions options = make_options(PROFILE, {"127.0.0.1", port}, "-sub");
    options.keep_alive_s = keep_alive_s;
    auto client = MqttClient::create(options, REQUEST_QUEUE_CAPACITY);
    EXPECT_TRUE(client);
    EXPECT_TRUE(client->queue_subscribe("sandbox/alice/#"));
    return std::move(client).value();
}

// Reads the CONNECT, accepts it, reads the SUBSCRIBE and acknowledges it.
void accept_subscription(PeerLink& link) {
    link.read_packet();
    link.send(CONNACK_OK);
    const std::string subscribe = link.read_packet();
    link.send("\x90\x03"s + subscribe.substr(2, 2) + "\x01"s);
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
        EXPECT_EQ(error_text(publish(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-pub"), "sandbox/alice/x", "m")),
                  "MQTT connection error: " + expected);
    }
}

TEST(MqttProtocol, TheFiveSecondsStartAfterTheNameLookup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
    // Three seconds to resolve, three more to the CONNACK: only the second three count.
    const std::string outcome = run_with_slow_name_server({"broker.slow.test", 3s}, [] {
        ScriptedPeer peer([](PeerLink& link) {
            link.read_packet();
            std::this_thread::sleep_for(3s);
            link.send(CONNACK_OK);
            if (!link.read_packet().empty()) link.send("\x40\x02\x00\x01"s);
        });
        return error_text(publish(make_options(PROFILE, {"broker.slow.test", peer.port()}, "-pub"), "sandbox/alice/x", "m"));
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
            EXPECT_EQ(error_text(publish(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-pub"), "sandbox/alice/x", "hi")), expected);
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
        std::string after_connect = "<none>";
        {
            ScriptedPeer peer([&after_connect](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                after_connect = link.read_packet();
            });
            const auto result = subscribing ? subscribe(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-sub"), topic, 1, ignore_messages)
                                            : publish(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-pub"), topic, "m");
            EXPECT_EQ(error_text(result), oversize) << subscribing;
        }
        EXPECT_EQ(after_connect, "") << subscribing;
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
MqttEvent first_event_after_subscribing(MqttClient& client) {
    MqttEvent event = client.next_event();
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
        MqttClient client = subscribed_client(peer.port());
        std::vector<std::string> payloads;
        while (payloads.size() < 3) {
            const MqttEvent event = client.next_event();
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
            MqttClient client = subscribed_client(peer.port());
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
        EXPECT_EQ(error_text(subscribe(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-sub"), "other/#", std::nullopt, ignore_messages)),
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
        MqttClient client = subscribed_client(peer.port());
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
        MqttClient client = subscribed_client(peer.port());
        EXPECT_EQ(data_of(first_event_after_subscribing(client)),
                  "Mqtt state: Cannot receive packet of size '10242'. It's greater than the client's maximum packet "
                  "size of: '10240'");
        EXPECT_TRUE(std::holds_alternative<Ended>(client.next_event()));
    }
    EXPECT_EQ(answers, Answers{});
}

TEST(MqttProtocol, AnUnansweredPingEndsTheConnectionAfterTheNextKeepAlivePeriod) {
    Answers answers;
    const auto started = Clock::now();
    {
        ScriptedPeer peer([&answers](PeerLink& link) {
            accept_subscription(link);
            collect_answers(link, answers);
        });
        MqttClient client = subscribed_client(peer.port(), 1);
        EXPECT_EQ(data_of(first_event_after_subscribing(client)), "Mqtt state: Last pingreq isn't acked");
        const auto took = Clock::now() - started;
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 5s);
    }
    EXPECT_EQ(answers, Answers{"\xc0\x00"s});
}

TEST(MqttProtocol, AnsweredPingsKeepTheConnection) {
    ScriptedPeer peer([](PeerLink& link) {
        accept_subscription(link);
        for (int ping = 0; ping < 2; ++ping) {
            if (link.read_packet() != "\xc0\x00"s) return;
            link.send("\xd0\x00"s);
        }
        link.send("\x30\x07\x00\x01t" "late"s);
    });
    MqttClient client = subscribed_client(peer.port(), 1);
    const MqttEvent event = first_event_after_subscribing(client);
    EXPECT_TRUE(std::holds_alternative<Message>(event)) << data_of(event);
    EXPECT_EQ(data_of(event), "late");
}

TEST(MqttProtocol, AcknowledgementsThePeerNeverReadsEndInAFlushTimeout) {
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
    MqttClient client = subscribed_client(peer.port());
    MqttEvent event = client.next_event();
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
        // A PUBACK, a PUBCOMP before the PUBREC, or a PUBREC for another id is not awaited for QoS 2.
        {{2, false},
         "\x34\x15"s + body + "\x00\x01hi"s,
         {"\x40\x02\x00\x01"s},
         "MQTT connection error: Mqtt state: Received unsolicited ack pkid: 1",
         {}},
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
            EXPECT_EQ(error_text(publish(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-pub"), "sandbox/alice/x",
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
            EXPECT_EQ(error_text(subscribe(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-sub"), "sandbox/alice/#", 1,
                                           ignore_messages, qos)),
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
        MqttClient client = subscribed_client(peer.port());
        std::vector<std::string> payloads;
        while (payloads.empty() || payloads.back() != "end") {
            const MqttEvent event = client.next_event();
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
        const LineSource lines = [&](std::chrono::milliseconds) -> Result<SourcedLine, MqttError> {
            if (next == total) return SourcedLine{SourcedLine::Kind::End, {}};
            line = std::to_string(next++);
            return SourcedLine{SourcedLine::Kind::Line, line};
        };
        const auto sent =
            publish_stream(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-pub"), "sandbox/alice/x", lines);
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
        ScriptedPeer peer([&](PeerLink& link) {
            link.read_packet();
            link.send(CONNACK_OK);
            for (std::string packet = link.read_packet(); packet == "\xc0\x00"s; packet = link.read_packet()) {
                ++pings;
                link.send("\xd0\x00"s);
            }
        });
        // The peer's loop above ends at the first packet that is no PINGREQ: the PUBLISH, left unanswered
        // here, so the QoS 0 message is the one that can complete.
        MqttOptions options = make_options(PROFILE, {"127.0.0.1", peer.port()}, "-pub");
        options.keep_alive_s = 1;
        const auto ready_at = Clock::now() + 2600ms;
        bool given = false;
        const LineSource slow = [&](std::chrono::milliseconds wait) -> Result<SourcedLine, MqttError> {
            if (given) return SourcedLine{SourcedLine::Kind::End, {}};
            if (Clock::now() < ready_at) {
                std::this_thread::sleep_for(wait);
                return SourcedLine{SourcedLine::Kind::NotYet, {}};
            }
            given = true;
            return SourcedLine{SourcedLine::Kind::Line, "reading"};
        };
        const auto sent = publish_stream(options, "sandbox/alice/x", slow, {0, false});
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(*sent, 1u);
    }
    EXPECT_GE(pings, 2);
}

// A pull with a deadline gives TimedOut and leaves the connection as it was.
TEST(MqttProtocol, APullPastItsDeadlineTimesOutAndTheConnectionGoesOn) {
    ScriptedPeer peer([](PeerLink& link) {
        accept_subscription(link);
        std::this_thread::sleep_for(400ms);
        link.send("\x30\x07\x00\x01t" "late"s);
        link.read_packet();
    });
    MqttClient client = subscribed_client(peer.port());
    MqttEvent event = client.next_event();
    while (!std::holds_alternative<Subscribed>(event)) event = client.next_event();
    const auto started = Clock::now();
    EXPECT_TRUE(std::holds_alternative<TimedOut>(client.next_event(Clock::now() + 100ms)));
    EXPECT_GE(Clock::now() - started, 100ms);
    EXPECT_EQ(data_of(client.next_event(Clock::now() + 5s)), "late");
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
        const MessageSink render = [&out](const Message& message) -> Result<void, MqttError> {
            append_message_line(out, message, MessageFormat::ShowTopic);
            return {};
        };
        const auto received =
            subscribe(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-sub"), "sandbox/alice/#", 1, render);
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
        return [this](const Message&) -> Result<void, MqttError> {
            ++gathered_;
            return {};
        };
    }
    SinkFlush flush() {
        return [this]() -> Result<void, MqttError> {
            const std::string bytes(std::exchange(gathered_, 0), 'l');
            if (::write(fds_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
                return unexpected(MqttError::output("pipe"));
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
        const auto received = subscribe(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-sub"), "sandbox/alice/#",
                                        MESSAGES, lines.sink(), 1, std::nullopt, lines.flush());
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
            subscribe(make_options(PROFILE, {"127.0.0.1", peer.port()}, "-sub"), "sandbox/alice/#", 4, ignore_messages);
        EXPECT_EQ(error_text(received), "<success>");
    }
    EXPECT_EQ(answers, (Answers{"\x40\x02\x00\x01"s, "\x40\x02\x00\x02"s, "\x50\x02\x00\x03"s, "\x40\x02\x00\x04"s,
                                "\x70\x02\x00\x03"s, "\xe0\x00"s}));
}

}  // namespace
