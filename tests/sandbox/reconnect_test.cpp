// When a lost connection is tried again, and how long the client waits first: without real sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "broker_fixture.h"
#include "manual_clock.h"
#include "sandbox/backoff.h"
#include "sandbox/exchange.h"
#include "sandbox/line_stream.h"
#include "sandbox/reconnect.h"
#include "sandbox/subscription.h"
#include "scripted_peer.h"

using namespace zarvo;

namespace {

using namespace std::chrono_literals;
namespace mqtt = zarvo::mqtt;

// The bounds of each wait of an outage the broker never answers: one quick, random first one, eleven
// more about QUICK_STEP apart, then equal-jitter steps doubling from 2.5 s to the 30 s cap.
std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> unanswered_bounds(std::size_t count) {
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> bounds = {{0ms, 1250ms}};
    while (bounds.size() < QUICK_ATTEMPTS) bounds.emplace_back(1187ms, 1312ms);
    for (auto step = 2500ms; bounds.size() < count; step = std::min<std::chrono::milliseconds>(step * 2, 30000ms)) {
        bounds.emplace_back(step / 2, step);
    }
    return bounds;
}

TEST(ReconnectPolicy, AYoungOutageIsTriedQuicklyThenTheWaitsDoubleToTheCap) {
    const auto bounds = unanswered_bounds(24);
    for (std::uint64_t seed : {1ULL, 42ULL, 1ULL << 40}) {
        ReconnectPolicy policy(seed);
        std::chrono::milliseconds quick{0};
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            const auto delay = policy.next(ConnectionEnd::Unaccepted);
            EXPECT_GE(delay, bounds[i].first) << seed << " attempt " << i;
            EXPECT_LE(delay, bounds[i].second) << seed << " attempt " << i;
            if (i < QUICK_ATTEMPTS) quick += delay;
        }
        // The quick waits outlast a broker restarted within ten seconds or so.
        EXPECT_GT(quick, 13s) << seed;
    }
    // The growing steps at their edges, and far past the cap.
    EXPECT_EQ(growing_delay(0, 0.0), 1250ms);
    EXPECT_EQ(growing_delay(0, 1.0), 2500ms);
    EXPECT_EQ(growing_delay(3, 0.5), 15000ms);
    EXPECT_EQ(growing_delay(4000000000U, 2.0), 30000ms);
    EXPECT_EQ(growing_delay(4, -1.0), 15000ms);
}

// A crowd dropped at one instant: 500 clients seeded apart, each trying every wait of a young outage.
// No half-second holds more than half of them, and each keeps its place, so the crowd stays spread.
TEST(ReconnectPolicy, ACrowdDroppedAtOnceComesBackSpread) {
    std::vector<double> attempts;
    for (std::uint64_t seed = 0; seed < 500; ++seed) {
        ReconnectPolicy policy(seed * 7919 + 3);
        double at = 0;
        for (unsigned i = 0; i < QUICK_ATTEMPTS; ++i) {
            at += std::chrono::duration<double>(policy.next(ConnectionEnd::Unaccepted)).count();
            attempts.push_back(at);
        }
    }
    std::sort(attempts.begin(), attempts.end());
    std::size_t busiest = 0;
    for (std::size_t first = 0, last = 0; last < attempts.size(); ++last) {
        while (attempts[first] <= attempts[last] - 0.5) ++first;
        busiest = std::max(busiest, last - first + 1);
    }
    EXPECT_LE(busiest, 250u);
    EXPECT_GT(busiest, 150u);  // and the window holds what the rate gives, not a gap
}

// Accepted and ended soon, again, is no broker that works: the first such end may be a restart and is
// tried again quickly, from the second in a row no quick waits, the steps grow on through attempts that
// fail otherwise, and only a connection that lasted starts over.
TEST(ReconnectPolicy, ConnectionsEndingSoonKeepTheWaitsGrowingUntilOneLasts) {
    ReconnectPolicy policy(7);
    const std::vector<std::pair<ConnectionEnd, std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>> steps =
        {
            {ConnectionEnd::Soon, {0ms, 1250ms}},           {ConnectionEnd::Soon, {1250ms, 2500ms}},
            {ConnectionEnd::Unaccepted, {2500ms, 5000ms}},  {ConnectionEnd::Soon, {5000ms, 10000ms}},
            {ConnectionEnd::Soon, {10000ms, 20000ms}},      {ConnectionEnd::Lasted, {0ms, 1250ms}},
            {ConnectionEnd::Unaccepted, {1187ms, 1312ms}},
        };
    const std::vector<bool> ending_soon = {false, true, false, false, true, false, false};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto delay = policy.next(steps[i].first);
        EXPECT_GE(delay, steps[i].second.first) << i;
        EXPECT_LE(delay, steps[i].second.second) << i;
        EXPECT_EQ(policy.ending_soon(), ending_soon[i]) << i;
    }
    // A loop's completed cycle starts over too.
    policy.next(ConnectionEnd::Soon);
    policy.reset();
    EXPECT_LE(policy.next(ConnectionEnd::Unaccepted), 1250ms);
}

// A connection that completed work before it ended soon starts a new outage once; taken over by turns,
// it is one of the ends in a row all the same, and the waits grow.
TEST(ReconnectPolicy, WorkDoneOverConnectionsEndingSoonDoesNotKeepThemQuick) {
    ReconnectPolicy policy(11);
    for (unsigned i = 0; i < QUICK_ATTEMPTS + 2; ++i) policy.next(ConnectionEnd::Unaccepted);
    EXPECT_LE(policy.next(ConnectionEnd::Forward), 1250ms);  // a new outage
    EXPECT_FALSE(policy.ending_soon());
    const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> growing = {
        {1250ms, 2500ms}, {2500ms, 5000ms}, {5000ms, 10000ms}, {10000ms, 20000ms}};
    for (std::size_t i = 0; i < growing.size(); ++i) {
        const auto delay = policy.next(ConnectionEnd::Forward);
        EXPECT_GE(delay, growing[i].first) << i;
        EXPECT_LE(delay, growing[i].second) << i;
        EXPECT_TRUE(policy.ending_soon()) << i;
    }
}

const Profile PROFILE{"alice", "dev", "token"};

// What a reconnecting exchange told, with the time on its clock when it did.
struct Told {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::steady_clock::time_point>> waits;
    std::vector<std::size_t> takeovers;  // how many waits had been told before each takeover notice
    ReconnectNotice notice(ManualClock& clock) {
        return [this, &clock](std::chrono::milliseconds delay, const ExchangeError&) {
            std::lock_guard lock(mutex);
            waits.emplace_back(delay, clock.now());
        };
    }
    TakeoverNotice taken_over() {
        return [this] {
            std::lock_guard lock(mutex);
            takeovers.push_back(waits.size());
        };
    }
};

// A broker that never answers: every wait the policy gives is waited on the exchange's clock, and nothing
// sleeps for real.
TEST(ReconnectPolicy, ASubscriptionWaitsEachStepOnItsClock) {
    const auto clock = std::make_shared<ManualClock>();
    const RunningTime time(*clock, 10ms);
    MqttOptions options = make_options(PROFILE, {"127.0.0.1", free_loopback_port()}, "-sub");
    options.time_source = clock;
    Told told;
    const ReconnectNotice notice = told.notice(*clock);
    const auto started = std::chrono::steady_clock::now();
    const auto ended = subscribe(options, {.filter = "sandbox/alice/t",
                                           .wait_ms = 150000,
                                           .sink = [](const Message&) -> Result<void, ExchangeError> { return {}; },
                                           .reconnect = notice});
    EXPECT_FALSE(ended.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const auto bounds = unanswered_bounds(told.waits.size());
    ASSERT_GE(told.waits.size(), 18u);
    for (std::size_t i = 0; i < told.waits.size(); ++i) {
        const auto delay = told.waits[i].first;
        EXPECT_GE(delay, bounds[i].first) << i;
        EXPECT_LE(delay, bounds[i].second) << i;
        if (i == 0) continue;
        // The next notice comes once the wait before it has passed on the clock, and at once after it.
        const auto between = told.waits[i].second - told.waits[i - 1].second;
        EXPECT_GE(between, told.waits[i - 1].first) << i;
        EXPECT_LE(between, told.waits[i - 1].first + 50ms) << i;
    }
}

// A broker that accepts, acknowledges the subscription and hangs up, again and again: one quick wait (a
// restart looks the same once), then the takeover told once and the waits growing; a connection that then lasts starts a new outage from the first
// quick wait.
TEST(ReconnectPolicy, ABrokerThatAcceptsAndDropsIsNamedOnceAndTriedEverLessOften) {
    const auto clock = std::make_shared<ManualClock>();
    const RunningTime time(*clock, 10ms);
    std::optional<LoopbackSocket> listener(std::in_place, LoopbackSocket::Listen::yes);
    const unsigned short port = listener->port();
    const std::vector<std::chrono::seconds> held = {0s, 0s, 0s, 0s, 11s};
    std::thread broker([&] {
        for (const auto hold : held) {
            pollfd target{listener->fd(), POLLIN, 0};
            if (::poll(&target, 1, 10000) != 1) return;
            PeerLink link(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
            accept_subscription(link);
            // Later attempts find nothing listening.
            if (hold == held.back()) listener.reset();
            for (const auto until = clock->now() + hold; clock->now() < until;) std::this_thread::sleep_for(1ms);
            ::close(link.fd());
        }
    });
    MqttOptions options = make_options(PROFILE, {"127.0.0.1", port}, "-sub");
    options.time_source = clock;
    Told told;
    const ReconnectNotice notice = told.notice(*clock);
    // Past the quick wait and three growing waits at their longest (18.75 s), the connection that lasts
    // and two waits more.
    const auto ended = subscribe(options, {.filter = "sandbox/alice/t",
                                           .wait_ms = 70000,
                                           .sink = [](const Message&) -> Result<void, ExchangeError> { return {}; },
                                           .reconnect = notice,
                                           .taken_over = told.taken_over()});
    broker.join();
    EXPECT_TRUE(ended.has_value()) << ended.error().message();
    ASSERT_GE(told.waits.size(), 6u);
    const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> bounds = {
        {0ms, 1250ms}, {1250ms, 2500ms}, {2500ms, 5000ms}, {5000ms, 10000ms},  // accepted and dropped
        {0ms, 1250ms},                                                              // after one that lasted
        {1187ms, 1312ms}};                                                          // refused, quick
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        EXPECT_GE(told.waits[i].first, bounds[i].first) << i;
        EXPECT_LE(told.waits[i].first, bounds[i].second) << i;
    }
    // Told with the second connection dropped, before its wait, and never again.
    EXPECT_EQ(told.takeovers, std::vector<std::size_t>{1});
}

// A stream with nothing to send does not try a broker that is down again: it waits for input, and the
// end of its input ends it at once, with nothing published. A line that comes is what it connects for.
TEST(ReconnectPolicy, AStreamWithNothingToSendWaitsForInputBeforeItConnectsAgain) {
    const auto clock = std::make_shared<ManualClock>();
    const RunningTime time(*clock, 10ms);
    MqttOptions options = make_options(PROFILE, {"127.0.0.1", free_loopback_port()}, "-pub");
    options.time_source = clock;
    Told told;
    const ReconnectNotice notice = told.notice(*clock);
    // Nothing for a minute of the clock, then the end.
    const auto quiet_until = clock->now() + 60s;
    int asked = 0;
    const auto ended =
        publish_stream(options, {.topic = "sandbox/alice/t",
                                 .source = [&](std::chrono::milliseconds wait) -> Result<SourcedLine, ExchangeError> {
                                     ++asked;
                                     if (clock->now() >= quiet_until) return SourcedLine{SourcedLine::Kind::End, {}};
                                     clock->advance(wait);
                                     return SourcedLine{SourcedLine::Kind::NotYet, {}};
                                 },
                                 .reconnect = notice});
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    EXPECT_EQ(*ended, 0u);
    EXPECT_TRUE(told.waits.empty());
    EXPECT_GE(asked, 100);

    // A line after a wait longer than the policy's: then the stream connects again at once, and goes on
    // trying as the policy says, here until a stop.
    const auto line_at = clock->now() + 5s;
    bool given = false;
    told.waits.clear();
    StreamWatch watch;
    watch.stop = [&told] {
        std::lock_guard lock(told.mutex);
        return told.waits.size() >= 2;
    };
    const auto stopped =
        publish_stream(options, {.topic = "sandbox/alice/t",
                                 .source = [&](std::chrono::milliseconds wait) -> Result<SourcedLine, ExchangeError> {
                                     if (given) return SourcedLine{SourcedLine::Kind::End, {}};
                                     if (clock->now() < line_at) {
                                         clock->advance(wait);
                                         return SourcedLine{SourcedLine::Kind::NotYet, {}};
                                     }
                                     given = true;
                                     return SourcedLine{SourcedLine::Kind::Line, "one"};
                                 },
                                 .reconnect = notice,
                                 .watch = watch});
    EXPECT_TRUE(stopped.has_value());
    ASSERT_EQ(told.waits.size(), 2u);
    EXPECT_EQ(told.waits[0].first, 0ms);
    EXPECT_GE(told.waits[1].first, 1187ms);
    EXPECT_LE(told.waits[1].first, 1312ms);
}

// A broker that is down, gone or unavailable is tried again; a refusal of us or of our packets is final.
TEST(Reconnect, OnlyABrokerDownGoneOrUnavailableIsTriedAgain) {
    const std::vector<std::pair<mqtt::Error, bool>> cases = {
        {mqtt::IoFailed{111, mqtt::LinkPhase::BeforeConnAck}, true},  // refused
        {mqtt::IoFailed{104, mqtt::LinkPhase::AfterConnAck}, true},   // reset
        {mqtt::PeerClosed{mqtt::LinkPhase::AfterConnAck}, true},
        {mqtt::ConnectTimedOut{}, true},
        {mqtt::ConnectTimedOut{true, 5000ms}, true},  // no CONNACK
        {mqtt::WriteStalled{}, true},
        {mqtt::PingUnanswered{30s}, true},
        {mqtt::AckOverdue{mqtt::PacketType::PubAck, 1, 30000ms}, true},
        {mqtt::ConnectRefused{3}, true},   // server unavailable
        {mqtt::ConnectRefused{1}, false},  // protocol
        {mqtt::ConnectRefused{2}, false},  // client id
        {mqtt::ConnectRefused{4}, false},  // user name or token
        {mqtt::ConnectRefused{5}, false},  // not authorised
        {mqtt::TlsFailed{mqtt::tls::CertificateRejected{18, "self-signed certificate"}}, false},
        {mqtt::SendOversize{20000, 10240}, false},
        {mqtt::ConnectOversize{10241, 10240}, false},
        {mqtt::ReceiveOversize{20000, 10240}, false},
        {mqtt::RequestRefused{}, false},
        {mqtt::LookupFailed{"Name or service not known"}, false},
        {mqtt::MalformedPacket{{mqtt::PacketFault::Kind::Qos3}}, false},
        // MQTT 5: what passes with time is worth another connection; what a new one would meet again is not.
        {mqtt::ConnectRefused{0x88}, true},  // server unavailable
        {mqtt::ConnectRefused{0x89}, true},  // server busy
        {mqtt::ConnectRefused{0x87}, false},
        {mqtt::ConnectRefused{0x84}, false},
        {mqtt::BrokerDisconnected{0x8B}, true},  // shutting down
        {mqtt::BrokerDisconnected{0x8D}, true},  // keep-alive timeout
        {mqtt::BrokerDisconnected{0x8E}, false},  // session taken over
        {mqtt::BrokerDisconnected{0x9C, "", "other:1883"}, false},
        {mqtt::AuthUnsupported{}, false},
        {mqtt::FeatureUnavailable{mqtt::FeatureUnavailable::Feature::Retain}, false},
    };
    for (const auto& [error, again] : cases) EXPECT_EQ(worth_reconnecting(error), again) << error.index();
}

}  // namespace
