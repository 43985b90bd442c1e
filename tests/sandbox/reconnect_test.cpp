// When a lost connection is tried again, and how long the client waits first: without real sleeping.
#include <gtest/gtest.h>

#include <set>

#include "sandbox/backoff.h"
#include "sandbox/exchange.h"
#include "sandbox/reconnect.h"

using namespace zarvo;

namespace {

using namespace std::chrono_literals;
namespace mqtt = zarvo::mqtt;

TEST(Backoff, DoublesFromOneSecondToThirtyWithEqualJitter) {
    // The lowest and highest draws bound each step: half of it fixed, half drawn.
    const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> steps = {
        {500ms, 1000ms},   {1000ms, 2000ms},   {2000ms, 4000ms},  {4000ms, 8000ms},
        {8000ms, 16000ms}, {15000ms, 30000ms}, {15000ms, 30000ms}};
    for (unsigned attempt = 0; attempt < steps.size(); ++attempt) {
        EXPECT_EQ(backoff_delay(attempt, 0.0), steps[attempt].first) << attempt;
        EXPECT_EQ(backoff_delay(attempt, 1.0), steps[attempt].second) << attempt;
    }
    EXPECT_EQ(backoff_delay(1, 0.5), 1500ms);
    // Far past the longest step, and draws out of range, stay within bounds.
    EXPECT_EQ(backoff_delay(4000000000U, 2.0), 30000ms);
    EXPECT_EQ(backoff_delay(0, -1.0), 500ms);
}

TEST(Backoff, GrowsEachAttemptSpreadsClientsAndStartsOverAfterAConnection) {
    Backoff backoff(42);
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(backoff.next());
    for (unsigned i = 0; i < delays.size(); ++i) {
        EXPECT_GE(delays[i], backoff_delay(i, 0.0)) << i;
        EXPECT_LE(delays[i], backoff_delay(i, 1.0)) << i;
    }
    backoff.reset();
    EXPECT_LE(backoff.next(), 1000ms);
    // Clients seeded apart do not come back in step.
    std::set<std::chrono::milliseconds::rep> firsts;
    for (std::uint64_t seed = 0; seed < 20; ++seed) firsts.insert(Backoff(seed).next().count());
    EXPECT_GT(firsts.size(), 15u);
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
