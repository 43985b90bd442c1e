#pragma once
// The words for the MQTT library's errors, as the user sees them after "MQTT error: " or
// "MQTT connection error: ".

#include <cstdint>
#include <string>
#include <string_view>

#include "mqtt/error.h"
#include "mqtt/packets.h"

namespace zarvo {

inline constexpr std::string_view REQUEST_REFUSED_TEXT = "Failed to send mqtt requests to eventloop";

// The text of any client error; a refused request reads REQUEST_REFUSED_TEXT.
std::string mqtt_error_text(const zarvo::mqtt::Error& error);
// What the decoder found wrong: "PUBLISH with QoS 3".
std::string packet_fault_text(const zarvo::mqtt::PacketFault& fault);
// A short rendering that quotes no content: "PUBACK, packet id 7, 4 bytes".
std::string describe_packet(zarvo::mqtt::PacketType type, std::uint16_t packet_id, std::uint64_t size);

}  // namespace zarvo
