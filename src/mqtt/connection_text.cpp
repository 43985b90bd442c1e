/*
 * Turns the facts of a failed connection, such as an errno, a CONNACK code, a packet id or a size,
 * into the sentence shown to the user. The public functions add their own wording and pass it to
 * one of two private helpers for the prefix: io_text picks it by link phase, state_text puts "Mqtt
 * state: " in front. A few texts bypass both helpers. No state is kept between calls, so they can
 * be made in any order.
 */
#include "mqtt/connection_text.h"

#include <array>

#include "base/os_error.h"

namespace {

// Indexed by CONNACK return code minus one, so the order is fixed: code 2 gives "BadClientId". The
// array's size is also the upper bound refused_text checks against.
constexpr std::array<std::string_view, 5> REFUSAL_NAMES = {
    "RefusedProtocolVersion", "BadClientId", "ServiceUnavailable", "BadUserNamePassword", "NotAuthorized"};

std::string io_text(std::string_view detail, LinkPhase phase) {
    const std::string_view prefix = phase == LinkPhase::BeforeConnAck ? "I/O: " : "Mqtt state: Io error: ";
    return std::string(prefix) + std::string(detail);
}

std::string state_text(std::string_view what) { return "Mqtt state: " + std::string(what); }

// Whole seconds as seconds, anything else in milliseconds.
std::string duration_text(std::chrono::milliseconds duration) {
    // 2000 ms gives "2 s" and 1500 ms gives "1500 ms"; zero counts as whole and gives "0 s".
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

std::string_view ack_name(PacketType type) {
    switch (type) {
        case PacketType::PubAck: return "PUBACK";
        case PacketType::PubRec: return "PUBREC";
        case PacketType::PubComp: return "PUBCOMP";
        case PacketType::SubAck: return "SUBACK";
        default: return "acknowledgement";
    }
}

}  // namespace

// Takes no phase: the prefix is written out and matches the one io_text uses before the CONNACK.
std::string lookup_error_text(std::string_view cause) {
    return "I/O: failed to lookup address information: " + std::string(cause);
}

std::string refused_text(int return_code) {
    // Keeps the index below within the table. Code 0, a negative one or 6 and above has no name
    // and is reported as a codec error with its number.
    if (return_code < 1 || return_code > static_cast<int>(REFUSAL_NAMES.size())) {
        return codec_error_text("invalid connect return code " + std::to_string(return_code));
    }
    return "Connection refused, return code: `" + std::string(REFUSAL_NAMES[return_code - 1]) + "`";
}

std::string io_error_text(int os_errno, LinkPhase phase) { return io_text(os_error_text(os_errno), phase); }

std::string closed_text(LinkPhase phase) { return io_text("connection closed by peer", phase); }

std::string expected_connack_text(std::string_view received) {
    return "Expected ConnAck packet, received: " + std::string(received);
}

std::string unsolicited_ack_text(std::uint16_t packet_id) {
    return state_text("Received unsolicited ack pkid: " + std::to_string(packet_id));
}

std::string wrong_packet_text() { return state_text("Received a wrong packet while waiting for another packet"); }

std::string unanswered_ping_text() { return state_text("Last pingreq isn't acked"); }

// For a PubComp, packet 7 and 1500 ms: "Mqtt state: no PUBCOMP for packet 7 within 1500 ms".
std::string unanswered_ack_text(PacketType awaited, std::uint16_t packet_id, std::chrono::milliseconds waited) {
    return state_text("no " + std::string(ack_name(awaited)) + " for packet " + std::to_string(packet_id) + " within " +
                      duration_text(waited));
}

std::string qos2_downgraded_text(std::uint16_t packet_id) {
    return state_text("the broker answered the QoS 2 publish of packet " + std::to_string(packet_id) +
                      " with a PUBACK: it does not complete QoS 2 exchanges, so the message may have been "
                      "delivered at QoS 1");
}

// Also serves refused_text, so both prefixes stand before an unknown return code.
std::string codec_error_text(std::string_view what) {
    return state_text("Mqtt serialization/deserialization error: " + std::string(what));
}

std::string send_oversize_text(std::uint64_t size, std::size_t limit) {
    return state_text("Cannot send packet of size '" + std::to_string(size) +
                      "'. It's greater than the broker's maximum packet size of: '" + std::to_string(limit) + "'");
}

std::string receive_oversize_text(std::uint64_t size, std::size_t limit) {
    return state_text("Cannot receive packet of size '" + std::to_string(size) +
                      "'. It's greater than the client's maximum packet size of: '" + std::to_string(limit) + "'");
}
