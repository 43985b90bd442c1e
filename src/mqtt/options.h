#pragma once
// What one MQTT connection sends and how long it waits: exactly the fields the client puts on the wire.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct MqttOptions {
    std::string client_id;
    std::string host;
    std::uint16_t port = 1883;
    std::string username;
    std::string password;  // binary data: any byte may stand in it
    std::uint16_t keep_alive_s = 30;
    bool clean_session = true;
    // Applies to packets in both directions; at most the client's receive buffer.
    std::size_t max_packet_size = 10240;
    // From the start of the TCP connect to the CONNACK; the name lookup before it is not counted.
    std::chrono::milliseconds connect_timeout{5000};
};
