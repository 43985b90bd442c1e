/*
 * Holds the broker's settings as plain values; a default-built object has empty strings, zero
 * ports, zero limits and authentication off until a reader fills it in.
 */
#pragma once
// The broker's validated settings.

#include <cstdint>
#include <string>
#include <string_view>

struct BrokerConfig {
    std::string host;
    std::uint16_t mqtt_port = 0;
    std::uint16_t mqtts_port = 0;
    std::uint16_t ws_port = 0;
    std::uint16_t wss_port = 0;
    std::string data_dir;
    std::string log_dir;
    std::string cert_dir;
    std::uint32_t max_connections = 0;
    std::uint32_t max_connections_per_ip = 0;
    std::uint32_t max_message_size = 0;
    std::uint32_t max_messages_per_second = 0;
    bool auth_enabled = false;
    std::string log_level;
};
