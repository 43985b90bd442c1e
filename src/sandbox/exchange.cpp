#include "sandbox/exchange.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "base/console.h"
#include "mqtt/client.h"
#include "base/os_text.h"

namespace {

// Pulls events until the PUBACK; any other event but an error is of no interest.
Result<void, MqttError> await_puback(MqttClient& client) {
    for (;;) {
        const MqttEvent event = client.next_event();
        switch (event.kind) {
            case MqttEventKind::PubAck:
            case MqttEventKind::End:
                return {};
            case MqttEventKind::ConnectionError:
                return unexpected(MqttError::connection(std::string(event.data)));
            default:
                break;
        }
    }
}

Result<MqttClient, MqttError> queued_publish(const Profile& profile, std::string_view topic, std::string_view payload,
                                             std::string_view host, std::uint16_t port) {
    auto client = MqttClient::create(make_options(profile, host, port, "-pub"), REQUEST_QUEUE_CAPACITY);
    if (!client) return client;
    if (auto queued = client->queue_publish(topic, payload); !queued) return unexpected(std::move(queued).error());
    return client;
}

// Writes one whole line with one write(2); a reader that went away ends the command.
Result<void, MqttError> print_line(std::string_view line) {
    if (write_stdout(line)) return {};
    return unexpected(MqttError::output(os_error_text(errno)));
}

// The payload as text, invalid UTF-8 replaced, and its line end.
void payload_line(std::string& line, std::string_view payload) {
    if (is_valid_utf8(payload)) {
        line.assign(payload);
    } else {
        line = lossy_utf8(payload);
    }
    line += '\n';
}

// The parser caps the interval at the largest u64; sleep_for takes a signed count.
void pause_for(std::uint64_t interval_ms) {
    const std::uint64_t longest = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(interval_ms, longest)));
}

}  // namespace

Result<void, MqttError> publish(const Profile& profile, std::string_view topic, std::string_view payload,
                                std::string_view host, std::uint16_t port) {
    auto client = queued_publish(profile, topic, payload, host, port);
    if (!client) return unexpected(std::move(client).error());
    if (auto acked = await_puback(*client); !acked) return acked;
    client->request_disconnect();
    return {};
}

MqttError publish_loop(const Profile& profile, std::string_view topic, std::string_view payload, std::string_view host,
                       std::uint16_t port, std::uint64_t interval_ms) {
    const std::string line = "published: " + std::string(topic) + "\n";
    for (;;) {
        auto client = queued_publish(profile, topic, payload, host, port);
        if (!client) return std::move(client).error();
        if (auto acked = await_puback(*client); !acked) return std::move(acked).error();
        // The DISCONNECT goes out now: an idle connection through a pause longer than the keep-alive
        // allowance would be dropped by the broker. It is released just before the next one.
        client->request_disconnect();
        if (auto printed = print_line(line); !printed) return std::move(printed).error();
        pause_for(interval_ms);
    }
}

Result<void, MqttError> subscribe(const Profile& profile, std::string_view filter, std::string_view host,
                                  std::uint16_t port, std::optional<std::uint32_t> count) {
    auto client = MqttClient::create(make_options(profile, host, port, "-sub"), REQUEST_QUEUE_CAPACITY);
    if (!client) return unexpected(std::move(client).error());
    if (auto queued = client->queue_subscribe(filter); !queued) return queued;
    std::uint64_t received = 0;
    std::string line;  // reused, so a message costs no allocation once it has grown
    for (;;) {
        const MqttEvent event = client->next_event();
        if (event.kind == MqttEventKind::ConnectionError) {
            return unexpected(MqttError::connection(std::string(event.data)));
        }
        if (event.kind == MqttEventKind::SubscriptionRefused) {
            // Nothing would ever arrive: waiting on would leave the user without a word.
            client->request_disconnect();
            return unexpected(MqttError::subscription_refused(std::string(filter)));
        }
        if (event.kind == MqttEventKind::End) break;
        if (event.kind != MqttEventKind::Publish) continue;
        payload_line(line, event.data);
        if (auto printed = print_line(line); !printed) return printed;
        ++received;
        if (count && received >= *count) break;
    }
    client->request_disconnect();
    return {};
}
