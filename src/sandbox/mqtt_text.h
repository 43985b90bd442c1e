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
// MQTT 5's words for a reason code: "reason code 0x87 (Not authorized)", then ": " and the broker's reason
// string, escaped, when it gave one.
std::string reason_code_text(std::uint8_t code, std::string_view reason_string);
// The broker refused a message it was sent (a PUBACK or PUBREC of 0x80 and above).
std::string publish_refused_text(std::uint8_t code, std::string_view reason_string);
// A short rendering that quotes no content: "PUBACK, packet id 7, 4 bytes".
std::string describe_packet(zarvo::mqtt::PacketType type, std::uint16_t packet_id, std::uint64_t size);

}  // namespace zarvo
