#pragma once
// The connection error texts the user sees.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mqtt/packet.h"

inline constexpr std::string_view NETWORK_TIMEOUT_TEXT = "Network timeout";
inline constexpr std::string_view FLUSH_TIMEOUT_TEXT = "Flush timeout";

// Input/output failures read "I/O: ..." until the broker accepted the connection, and
// "Mqtt state: Io error: ..." after.
enum class LinkPhase { BeforeConnAck, AfterConnAck };

// `cause` is the resolver's own text.
std::string lookup_error_text(std::string_view cause);
// A CONNACK with a non-zero return code.
std::string refused_text(int return_code);
std::string io_error_text(int os_errno, LinkPhase phase);
// The broker closed the connection in an orderly way.
std::string closed_text(LinkPhase phase);
std::string expected_connack_text(std::string_view received);
std::string unsolicited_ack_text(std::uint16_t packet_id);
std::string wrong_packet_text();
std::string unanswered_ping_text();
// The broker did not send the `awaited` acknowledgement of packet `packet_id` within `waited`.
std::string unanswered_ack_text(PacketType awaited, std::uint16_t packet_id, std::chrono::milliseconds waited);
// A PUBACK for a QoS 2 message: the broker took it no further than QoS 1.
std::string qos2_downgraded_text(std::uint16_t packet_id);
std::string codec_error_text(std::string_view what);
std::string send_oversize_text(std::uint64_t size, std::size_t limit);
std::string receive_oversize_text(std::uint64_t size, std::size_t limit);
