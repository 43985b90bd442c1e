#pragma once
// The settings of one MQTT connection to the sandbox broker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/profile.h"

inline constexpr std::uint16_t SANDBOX_BROKER_PORT = 1883;
inline constexpr std::string_view SANDBOX_BROKER_HOST = ZARVO_SANDBOX_HOST;
inline constexpr std::size_t SANDBOX_MAX_PACKET_SIZE = 10240;

struct MqttOptions {
    std::string client_id;
    std::string host;
    std::uint16_t port = SANDBOX_BROKER_PORT;
    std::string username;
    std::string password;
    std::uint16_t keep_alive_s = 30;
    bool clean_session = true;
    // Applies to packets in both directions.
    std::size_t max_packet_size = SANDBOX_MAX_PACKET_SIZE;
    // From the start of the TCP connect to the CONNACK; the name lookup before it is not counted.
    std::chrono::milliseconds connect_timeout{5000};
};

// `suffix` ("-pub" or "-sub") is appended to the profile's client id as it is.
MqttOptions make_options(const Profile& profile, std::string_view host, std::uint16_t port, std::string_view suffix);
