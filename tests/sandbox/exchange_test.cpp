// publish and subscribe against a real mosquitto broker on a loopback port, with its peers as the other side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "broker_fixture.h"
#include "manual_clock.h"
#include "sandbox/exchange.h"
#include "sandbox/line_stream.h"
#include "sandbox/subscription.h"
#include "scripted_peer.h"

#include <vector>

using namespace zarvo;

namespace {

using namespace zarvo::mqtt;

// Uses the password of the fixture's broker user as the token, so the broker accepts this profile.
const Profile PROFILE{"alice", "dev", SANDBOX_USER.password};
constexpr auto npos = std::string::npos;

// A sink that keeps every payload it is handed, byte for byte.
struct Collected {
    std::vector<std::string> payloads;
    MessageSink sink() {
        return [this](const Message& message) -> Result<void, ExchangeError> {
            payloads.emplace_back(message.payload);
            return {};
        };
    }
};

// Runs the peers' side of an exchange on a thread. Should the exchange outlive `limit`, the broker
// is killed, which ends the exchange: a broken test fails instead of hanging.
class PeerSide {
public:
    // `broker` is kept by reference and must outlive this object. The limit starts when `actions`
    // returns, so time spent waiting inside the actions is not part of it.
    PeerSide(Broker& broker, std::function<void()> actions, std::chrono::milliseconds limit = 10s)
        : thread_([this, &broker, actions = std::move(actions), limit] {
              actions();
              std::unique_lock lock(mutex_);
              // The predicate is tested before sleeping, so a finish() that came earlier is not
              // missed. The wait gives false only when the limit passed with `done_` still unset.
              if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) broker.kill();
          }) {}
    ~PeerSide() { finish(); }

    // Can be called twice: tests call it to be sure the peers are through, and the destructor
    // calls it again, when the thread is no longer joinable.
    void finish() {
        {
            // The lock must be released before the join, since the thread needs the mutex to wake
            // up and end.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    // Declared last because the thread starts in the initialiser list and uses the three members
    // above, which must be constructed by then.
    std::thread thread_;
};

std::string error_text(const Result<void, ExchangeError>& result) {
    return result ? "<success>" : result.error().message();
}

TEST(MqttPublish, DeliversOneQos1MessageWithTheProfileSettings) {
    Broker broker;
    TempDir dir;
    // The peer exits after one message (-C 1) or gives up after five seconds (-W 5), so it cannot
    // outlive a failed test for long. -v prints the topic before the payload.
    ChildProcess peer(broker.peer("mosquitto_sub", {"-i", "peer-sub", "-t", "sandbox/alice/x", "-q", "1", "-C", "1",
                                                    "-W", "5", "-v"}),
                      dir / "peer.out");
    // The broker does not keep this message for later subscribers, so publishing before the
    // subscription is in place would lose it.
    ASSERT_TRUE(broker.wait_for_log("peer-sub 1 sandbox/alice/x"));

    EXPECT_EQ(error_text(publish(make_options(PROFILE, {"127.0.0.1", broker.port()}, "-pub"), "sandbox/alice/x", "hi")), "<success>");

    // Waiting for the exit also makes sure that the output file is complete before it is read.
    EXPECT_EQ(peer.wait_for(5s), 0);
    EXPECT_EQ(read_file_bytes(dir / "peer.out"), "sandbox/alice/x hi\n");
    const std::string log = broker.log();
    // Shows what reached the broker: the client id "dev" with the suffix "-pub", a keep-alive of
    // 30 seconds and the user name.
    EXPECT_NE(log.find("as dev-pub (p2, c1, k30, u'alice')"), npos) << log;
    EXPECT_NE(log.find("No will message specified"), npos);
    EXPECT_NE(log.find("Received PUBLISH from dev-pub (d0, q1, r0, m1, 'sandbox/alice/x', ... (2 bytes))"), npos);
    EXPECT_EQ(log.find(SANDBOX_USER.password), npos);
}

TEST(MqttSubscribe, HandsRetainedAndLivePayloadsToTheSinkAsSent) {
    Broker broker;
    ASSERT_EQ(run_process(broker.peer("mosquitto_pub", {"-t", "sandbox/alice/s", "-m", "kept", "-r", "-q", "1"})).status,
              0);
    Collected out;
    PeerSide peers(broker, [&broker] {
        if (!broker.wait_for_log("dev-sub 1 sandbox/alice/#")) return;
        run_process(broker.peer("mosquitto_pub", {"-t", "sandbox/alice/s", "-m", "live", "-q", "1"}));
        RunOptions binary;
        binary.input = "\xFF" "A";
        run_process(broker.peer("mosquitto_pub", {"-t", "sandbox/alice/s/bin", "-s", "-q", "1"}), binary);
    });

    const auto received = subscribe(make_options(PROFILE, {"127.0.0.1", broker.port()}, "-sub"), {.filter = "sandbox/alice/#", .count = 3, .sink = out.sink()});
    peers.finish();

    EXPECT_EQ(error_text(received), "<success>");
    EXPECT_EQ(out.payloads, (std::vector<std::string>{"kept", "live", "\xFF" "A"}));
    EXPECT_NE(broker.log().find("as dev-sub (p2, c1, k30, u'alice')"), npos);
}

TEST(MqttSubscribe, EndsWithAConnectionErrorWhenTheBrokerDies) {
    Broker broker;
    PeerSide killer(broker, [&broker] {
        if (broker.wait_for_log("dev-sub 1 sandbox/alice/t")) broker.kill();
    });
    const auto started = std::chrono::steady_clock::now();

    const auto received = subscribe(make_options(PROFILE, {"127.0.0.1", broker.port()}, "-sub"),
                                    {.filter = "sandbox/alice/t", .sink = Collected{}.sink()});
    killer.finish();

    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind(), ExchangeError::Kind::Connection);
    EXPECT_EQ(received.error().message().rfind("MQTT connection error: Mqtt state: Io error: ", 0), 0)
        << received.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(MqttSubscribe, StopsWithTheErrorOfItsSink) {
    Broker broker;
    PeerSide peers(broker, [&broker] {
        if (!broker.wait_for_log("dev-sub 1 sandbox/alice/p")) return;
        run_process(broker.peer("mosquitto_pub", {"-t", "sandbox/alice/p", "-m", "lost", "-q", "1"}));
    });
    int handed = 0;
    const MessageSink closed_output = [&handed](const Message&) -> Result<void, ExchangeError> {
        ++handed;
        return unexpected(ExchangeError::output("Broken pipe (os error 32)"));
    };

    const auto received = subscribe(make_options(PROFILE, {"127.0.0.1", broker.port()}, "-sub"),
                                    {.filter = "sandbox/alice/p", .count = 5, .sink = closed_output});
    peers.finish();

    EXPECT_EQ(error_text(received), "failed to write to standard output: Broken pipe (os error 32)");
    EXPECT_EQ(handed, 1);
}

TEST(MqttConnect, FailuresBeforeTheExchangeGiveTheirTexts) {
    Broker broker;
    // Nothing listens on this port, so a connection attempt is refused at once. That makes it a
    // probe: a row that fails with another text never got as far as connecting.
    const std::uint16_t closed_port = free_loopback_port();
    const Profile wrong_token{"alice", "dev", "not-the-token"};
    struct Case {
        // Only a reference, so the profiles named in the table must live as long as the cases do.
        const Profile& profile;
        std::string topic;
        std::uint16_t port;
        std::string expected;
    };
    const Case cases[] = {
        {wrong_token, "sandbox/alice/x", broker.port(),
         "MQTT connection error: Connection refused, return code: `NotAuthorized`"},
        {PROFILE, "sandbox/alice/x", closed_port, "MQTT connection error: I/O: Connection refused (os error 111)"},
        // Refused before any connection is tried, or the closed port would show.
        {PROFILE, "a/+", closed_port, "MQTT error: Failed to send mqtt requests to eventloop"},
        {PROFILE, "a/#", closed_port, "MQTT error: Failed to send mqtt requests to eventloop"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(publish(make_options(c.profile, {"127.0.0.1", c.port}, "-pub"), c.topic, "m")), c.expected) << c.topic;
    }
    // The broker did see the wrong token in the first row, yet it must not turn up in its log.
    EXPECT_EQ(broker.log().find("not-the-token"), npos);
}

TEST(MqttConnect, ASilentListenerTimesOutAfterFiveSeconds) {
    // The kernel completes the TCP handshake for a listening socket; nobody ever reads from it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto clock = std::make_shared<ManualClock>();
    const auto started = clock->now();
    // A moment short of the five seconds the client still waits; at them, it gives up.
    bool waiting_at_the_last_moment = false;
    std::thread time([&] {
        clock->advance_once_waiting(4999ms);
        waiting_at_the_last_moment = clock->waiting_at_now();
        clock->advance(1ms);
    });

    MqttOptions options = make_options(PROFILE, {"127.0.0.1", ntohs(address.sin_port)}, "-pub");
    options.time_source = clock;
    const auto sent = publish(options, "sandbox/alice/x", "m");
    const auto took = clock->now() - started;
    time.join();
    ::close(listener);

    EXPECT_EQ(error_text(sent), "MQTT connection error: the broker did not answer the CONNECT within 5 s of connecting");
    EXPECT_TRUE(waiting_at_the_last_moment);
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
}

// A wait that ends before any subscription was acknowledged says why: the connection, not the broker's
// acknowledgement, is what failed.
TEST(MqttSubscribe, AWaitThatEndsWithoutAConnectionSaysWhyTheConnectionFailed) {
    const std::uint16_t closed_port = free_loopback_port();
    Collected out;
    int notices = 0;
    const ReconnectNotice notice = [&notices](std::chrono::milliseconds, const ExchangeError&) { ++notices; };
    // Nothing but the clock's own waits: the backoff and the wait end run as fast as the clock moves.
    const auto clock = std::make_shared<ManualClock>();
    const RunningTime time(*clock, 10ms);
    MqttOptions refusing = make_options(PROFILE, {"127.0.0.1", closed_port}, "-sub");
    refusing.time_source = clock;
    const auto refused = subscribe(refusing, {.filter = "sandbox/alice/t", .wait_ms = 1500, .sink = out.sink(), .reconnect = notice});
    EXPECT_EQ(error_text(refused),
              "the wait of 1500 ms ended while reconnecting, with no subscription acknowledged; the last connection "
              "failed: MQTT connection error: I/O: Connection refused (os error 111)");
    EXPECT_GE(notices, 1);

    // The wait ends while the broker has not answered the CONNECT.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    MqttOptions unanswered = make_options(PROFILE, {"127.0.0.1", ntohs(address.sin_port)}, "-sub");
    unanswered.time_source = clock;
    const auto silent = subscribe(unanswered, {.filter = "sandbox/alice/t", .count = 1, .wait_ms = 300, .sink = out.sink()});
    ::close(listener);
    EXPECT_EQ(error_text(silent), "the wait of 300 ms ended before the broker accepted the connection");
}

TEST(MqttPublish, APacketOfExactlyTheLimitGoesOutAndOneByteMoreIsRefused) {
    Broker broker;
    TempDir dir;
    // 1 header byte + 2 length bytes + 2 + 17 topic bytes + 2 packet id bytes + payload = 10240.
    const std::string topic = "sandbox/alice/big";
    // The fixed parts add up to 1 + 2 + 2 + 17 + 2 = 24 bytes, and 24 + 10216 = 10240. Changing
    // the topic's length shifts this sum, so the payload size has to follow.
    const std::string payload(10216, 'p');
    ChildProcess peer(broker.peer("mosquitto_sub", {"-i", "peer-sub", "-t", topic, "-q", "1", "-C", "1", "-W", "5"}),
                      dir / "peer.out");
    ASSERT_TRUE(broker.wait_for_log("peer-sub 1 " + topic));

    EXPECT_EQ(error_text(publish(make_options(PROFILE, {"127.0.0.1", broker.port()}, "-pub"), topic, payload)), "<success>");
    // One byte more makes 10241. The peer has already had its single message by now, so its output
    // holds only the first payload.
    EXPECT_EQ(error_text(publish(make_options(PROFILE, {"127.0.0.1", broker.port()}, "-pub"), topic, payload + "p")),
              "MQTT connection error: Mqtt state: Cannot send packet of size '10241'. It's greater than the "
              "broker's maximum packet size of: '10240'");

    EXPECT_EQ(peer.wait_for(5s), 0);
    EXPECT_EQ(read_file_bytes(dir / "peer.out"), payload + "\n");
}

TEST(MqttSubscribe, AnIncomingPacketOverTheLimitEndsTheSubscription) {
    Broker broker;
    const std::string topic = "sandbox/alice/big";
    const std::string fits(10216, 'f');
    Collected out;
    PeerSide peers(broker, [&] {
        if (!broker.wait_for_log("dev-sub 1 " + topic)) return;
        run_process(broker.peer("mosquitto_pub", {"-t", topic, "-q", "1", "-m", fits}));
        run_process(broker.peer("mosquitto_pub", {"-t", topic, "-q", "1", "-m", fits + "g"}));
    });

    const auto received = subscribe(make_options(PROFILE, {"127.0.0.1", broker.port()}, "-sub"), {.filter = topic, .count = 2, .sink = out.sink()});
    peers.finish();

    EXPECT_EQ(error_text(received),
              "MQTT connection error: Mqtt state: Cannot receive packet of size '10241'. It's greater than the "
              "client's maximum packet size of: '10240'");
    EXPECT_EQ(out.payloads, std::vector<std::string>{fits});
}

// A broker that holds the client to its keep-alive as MQTT 3.1.1 §3.1.2.10 lets it: a connection silent for
// one and a half periods is closed. Answers pings and QoS 1 messages until the DISCONNECT; tells whether it
// dropped the client.
void strict_broker(PeerLink& link, ManualClock& clock, std::chrono::milliseconds allowance, bool& dropped) {
    link.read_packet();
    link.send(CONNACK_OK);
    for (;;) {
        if (silent_as_time_runs(link, clock, allowance)) {
            dropped = true;
            return;
        }
        const std::string packet = link.read_packet();
        if (packet.empty() || packet == std::string("\xe0\x00", 2)) return;
        if (packet == std::string("\xc0\x00", 2)) link.send(std::string("\xd0\x00", 2));
        // A QoS 1 PUBLISH of a short topic: one length byte, the topic, then its packet id.
        if ((packet[0] & 0xf6) == 0x32) {
            const std::size_t id_at = 4 + static_cast<unsigned char>(packet[3]);
            link.send(std::string("\x40\x02", 2) + packet.substr(id_at, 2));
        }
    }
}

// A stream whose source has nothing for several keep-alive periods, waiting on it as standard input is
// waited on, paced or not: each wait on the source ends in time for the next ping.
TEST(MqttStream, AnIdleSourceKeepsAKeepAliveOfOneSecond) {
    for (const std::optional<double> rate : {std::optional<double>{}, std::optional<double>{0.25}}) {
        bool dropped = false;
        std::optional<Result<std::uint64_t, StreamError>> sent;
        {
            const auto clock = std::make_shared<ManualClock>();
            ScriptedPeer peer([&dropped, &clock](PeerLink& link) { strict_broker(link, *clock, 1500ms, dropped); });
            MqttOptions options = make_options(PROFILE, {"127.0.0.1", peer.port()}, "-pub");
            options.keep_alive_s = 1;
            options.time_source = clock;
            // A line at once, then none for about four periods, then a last one.
            const auto started = clock->now();
            int given = 0;
            const LineSource idle = [&](std::chrono::milliseconds wait) -> Result<SourcedLine, ExchangeError> {
                if (given == 2) return SourcedLine{SourcedLine::Kind::End, {}};
                if (given == 1 && clock->now() < started + 4s) {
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
                ++given;
                return SourcedLine{SourcedLine::Kind::Line, "line"};
            };
            sent = publish_stream(options, {.topic = "sandbox/alice/x", .source = idle, .messages_per_s = rate});
        }
        EXPECT_TRUE(*sent) << (*sent ? "" : sent->error().message());
        if (*sent) {
            EXPECT_EQ(**sent, 2u);
        }
        EXPECT_FALSE(dropped) << (rate ? "paced" : "unpaced");
    }
}

// Each line waits for its turn, a period of the rate after the one before; the hosted broker's default among
// them. On the clock the stream reads: the gaps are the periods to the step the peer moves it by.
TEST(MqttStream, EachLineTakesItsTurnAPeriodAfterTheOneBefore) {
    struct Case {
        double rate;
        int lines;
    };
    for (const Case c : {Case{double{SANDBOX_MAX_MESSAGES_PER_S}, 11}, Case{40.0, 60}}) {
        const auto clock = std::make_shared<ManualClock>();
        std::vector<ManualClock::time_point> arrivals;
        std::optional<Result<std::uint64_t, StreamError>> sent;
        {
            ScriptedPeer peer([&](PeerLink& link) {
                link.read_packet();
                link.send(CONNACK_OK);
                for (;;) {
                    const std::string packet = read_packet_as_time_runs(link, *clock, 1ms);
                    if (packet.empty() || packet[0] == '\xe0') return;
                    if ((packet[0] & 0xf0) != 0x30) continue;
                    arrivals.push_back(clock->now());
                    // A QoS 1 PUBLISH of a short topic: one length byte, the topic, then its packet id.
                    const std::size_t id_at = 4 + static_cast<unsigned char>(packet[3]);
                    link.send(std::string("\x40\x02", 2) + packet.substr(id_at, 2));
                }
            });
            MqttOptions options = make_options(PROFILE, {"127.0.0.1", peer.port()}, "-pub");
            options.time_source = clock;
            int given = 0;
            const LineSource lines = [&](std::chrono::milliseconds) -> Result<SourcedLine, ExchangeError> {
                if (given == c.lines) return SourcedLine{SourcedLine::Kind::End, {}};
                ++given;
                return SourcedLine{SourcedLine::Kind::Line, "line"};
            };
            sent = publish_stream(options, {.topic = "sandbox/alice/x", .source = lines, .messages_per_s = c.rate});
        }
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(*sent) << sent->error().message();
        EXPECT_EQ(**sent, static_cast<std::uint64_t>(c.lines));
        ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(c.lines));
        const auto period = std::chrono::duration_cast<std::chrono::microseconds>(1s / c.rate);
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(arrivals[i] - arrivals[i - 1]);
            EXPECT_NEAR(gap.count(), period.count(), 1000) << "gap " << i;
        }
    }
}

}  // namespace
