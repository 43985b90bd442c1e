// The sandbox's publish and subscription over a WebSocket: end to end through a real WebSocket listener in
// front of mosquitto, plain and over TLS, and a listener that batches the broker's packets into large frames.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.h"
#include "sandbox/exchange.h"
#include "sandbox/subscription.h"
#include "sandbox/mqtt_text.h"
#include "tls_fixture.h"
#include "ws_fixture.h"

using namespace zarvo;

namespace {

namespace mqtt = zarvo::mqtt;
using Clock = std::chrono::steady_clock;

// Retained messages make each direction one exchange: published over the WebSocket, read back over it.
void exchange_over(const mqtt::Options& base, const std::string& label) {
    for (std::uint8_t qos = 0; qos <= 2; ++qos) {
        for (const std::string& payload : {std::string("small"), std::string(10000, 'k')}) {
            const std::string topic =
                "sandbox/alice/" + label + "/" + std::to_string(qos) + "/" + std::to_string(payload.size());
            mqtt::Options pub = base;
            pub.client_id = label + "-pub";
            ASSERT_TRUE(publish(pub, topic, payload, Delivery{qos, true})) << label << " QoS " << int(qos);
            mqtt::Options sub = base;
            sub.client_id = label + "-sub";
            std::string got;
            std::uint8_t got_qos = 9;
            const auto received = subscribe(sub, {.filter = topic,
                                                  .qos = qos,
                                                  .count = 1,
                                                  .wait_ms = 10000,
                                                  .sink = [&](const Message& message) -> Result<void, ExchangeError> {
                                                      got = std::string(message.payload);
                                                      got_qos = message.qos;
                                                      return {};
                                                  }});
            ASSERT_TRUE(received) << label << ": " << received.error().message();
            EXPECT_EQ(got, payload) << label << " QoS " << int(qos);
            EXPECT_EQ(got_qos, qos) << label;
        }
    }
}

// The two listeners side by side, each with topics and client ids of its own.
TEST(WebSocketBroker, PublishesAndSubscribesThroughARealListener) {
    Broker broker;
    const auto& certificates = tls_certificates();
    WsRelay plain(broker.port());
    WsRelay secure(broker.port(), certificates.server_cert, certificates.server_key);
    mqtt::Options tls = ws_options(secure.port());
    tls.tls = mqtt::TlsSettings{"127.0.0.1", certificates.ca};
    std::thread over_tls([&tls] { exchange_over(tls, "wss"); });
    exchange_over(ws_options(plain.port()), "ws");
    over_tls.join();
}

// A listener that batches what the broker sends into one message of up to a megabyte: 10,000 retained messages,
// some of 6,000 bytes, arrive over it, in frames that hold hundreds of packets and end inside one.
TEST(WebSocketBroker, TenThousandMessagesInBatchedFramesArrive) {
    constexpr int COUNT = 10000;
    Broker broker;
    const auto payload_of = [](int i) {
        return i % 50 == 0 ? std::string(6000, static_cast<char>('a' + i % 26))
                           : std::string(1, 'm').append(std::to_string(i));
    };
    const auto topic_of = [](int i) { return "sandbox/alice/batch/" + std::to_string(i); };
    {
        mqtt::Options plain = ws_options(broker.port());
        plain.websocket.reset();
        plain.client_id = "ws-batch-pub";
        auto client = mqtt::Client::create(plain);
        ASSERT_TRUE(client);
        // The QoS 1 message last: once it is acknowledged, the broker holds all before it.
        int queued = 0;
        bool acked = false;
        const auto deadline = Clock::now() + 30s;
        while (!acked && Clock::now() < deadline) {
            for (; queued <= COUNT && client->has_room(); ++queued) {
                const bool last = queued == COUNT;
                ASSERT_TRUE(client->queue_publish(last ? "sandbox/alice/batch-done" : topic_of(queued),
                                                  last ? "" : payload_of(queued), last ? 1 : 0, !last));
            }
            const mqtt::Event event = client->next_event(deadline);
            ASSERT_FALSE(std::holds_alternative<mqtt::ConnectionLost>(event))
                << mqtt_error_text(std::get<mqtt::ConnectionLost>(event).error);
            acked = std::holds_alternative<mqtt::PublishAcked>(event);
        }
        ASSERT_TRUE(acked);
        client->request_disconnect();
        while (!std::holds_alternative<mqtt::Ended>(client->next_event(deadline))) {
        }
    }
    WsRelay relay(broker.port(), "", "", RelayFrames::Batched);
    mqtt::Options sub = ws_options(relay.port());
    sub.client_id = "ws-batch-sub";
    std::vector<bool> seen(COUNT, false);
    int received = 0, wrong = 0;
    const auto done = subscribe(
        sub, {.filter = "sandbox/alice/batch/#",
              .qos = 0,
              .count = COUNT,
              .wait_ms = 30000,
              .sink = [&](const Message& message) -> Result<void, ExchangeError> {
            ++received;
            const int i = std::stoi(std::string(message.topic.substr(std::string_view("sandbox/alice/batch/").size())));
            if (i < 0 || i >= COUNT || seen[i] || message.payload != payload_of(i))
                ++wrong;
            else
                seen[i] = true;
            return {};
        }});
    ASSERT_TRUE(done) << done.error().message() << " after " << received << " messages";
    EXPECT_EQ(received, COUNT);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
