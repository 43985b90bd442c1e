// mqtt_consumer HOST PORT TOPIC MESSAGE [USER PASSWORD]: subscribes to TOPIC, publishes MESSAGE to it at
// QoS 1 once the subscription is acknowledged, prints the message as it comes back and disconnects.
// Exit status 0 once it came back, 1 otherwise, 2 for wrong arguments.
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "mqtt/client.h"

namespace {

namespace mqtt = zarvo::mqtt;

// The library words nothing: a program of its own says what it needs to.
int failed(const char* what, const mqtt::Error& error) {
    std::fprintf(stderr, "mqtt_consumer: %s (error kind %zu)\n", what, error.index());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: mqtt_consumer HOST PORT TOPIC MESSAGE [USER PASSWORD]\n");
        return 2;
    }
    mqtt::Options options;
    options.client_id = "mqtt-consumer";
    options.host = argv[1];
    options.port = static_cast<std::uint16_t>(std::stoul(argv[2]));
    if (argc == 7) {
        options.username = argv[5];
        options.password = argv[6];
    }
    const std::string topic = argv[3];
    const std::string message = argv[4];
    auto client = mqtt::Client::create(options);
    if (!client) return failed("options refused", client.error());
    if (auto subscribed = client->queue_subscribe(topic, 1); !subscribed) {
        return failed("subscription refused", subscribed.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool received = false;
    for (;;) {
        const mqtt::Event event = client->next_event(deadline);
        if (std::holds_alternative<mqtt::Subscribed>(event)) {
            if (auto queued = client->queue_publish(topic, message, 1); !queued) {
                return failed("publish refused", queued.error());
            }
        } else if (const auto* arrived = std::get_if<mqtt::Message>(&event)) {
            std::printf("%.*s\n", static_cast<int>(arrived->payload.size()), arrived->payload.data());
            received = true;
            client->request_disconnect();
        } else if (const auto* lost = std::get_if<mqtt::ConnectionLost>(&event)) {
            return failed("connection lost", lost->error);
        } else if (std::holds_alternative<mqtt::SubscriptionRefused>(event)) {
            std::fprintf(stderr, "mqtt_consumer: the broker refused the subscription\n");
            return 1;
        } else if (std::holds_alternative<mqtt::TimedOut>(event)) {
            std::fprintf(stderr, "mqtt_consumer: nothing came back within 10 s\n");
            return 1;
        } else if (std::holds_alternative<mqtt::Ended>(event)) {
            return received ? 0 : 1;
        }
    }
}
