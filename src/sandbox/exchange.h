#pragma once
// The pub and sub exchanges with the broker: one connection each, driven until done.

#include <cstdint>
#include <optional>
#include <string_view>

#include "sandbox/mqtt_error.h"
#include "sandbox/profile.h"
#include "base/result.h"

// One connection, one QoS 1 message, done at its PUBACK.
Result<void, MqttError> publish(const Profile& profile, std::string_view topic, std::string_view payload,
                                std::string_view host, std::uint16_t port);
// Publishes on a fresh connection every cycle and prints "published: <topic>"; returns only on error.
MqttError publish_loop(const Profile& profile, std::string_view topic, std::string_view payload, std::string_view host,
                       std::uint16_t port, std::uint64_t interval_ms);
// Prints each payload as a line until at least `count` have arrived, or forever without a count.
Result<void, MqttError> subscribe(const Profile& profile, std::string_view filter, std::string_view host,
                                  std::uint16_t port, std::optional<std::uint32_t> count);
