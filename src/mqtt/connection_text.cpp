#include "mqtt/connection_text.h"

#include <array>
#include <cerrno>
#include <mosquitto.h>
#include <netdb.h>

#include "os_text.h"

namespace {

constexpr std::array<std::string_view, 5> REFUSAL_NAMES = {
    "RefusedProtocolVersion", "BadClientId", "ServiceUnavailable", "BadUserNamePassword", "NotAuthorized"};

std::string io_text(std::string_view detail, LinkPhase phase) {
    const std::string_view prefix = phase == LinkPhase::BeforeConnAck ? "I/O: " : "Mqtt state: Io error: ";
    return std::string(prefix) + std::string(detail);
}

}  // namespace

std::string lookup_error_text(int code) {
    return "I/O: failed to lookup address information: " + std::string(gai_strerror(code));
}

std::string refused_text(int return_code) {
    if (return_code < 1 || return_code > static_cast<int>(REFUSAL_NAMES.size())) {
        return codec_error_text("invalid connect return code " + std::to_string(return_code));
    }
    return "Connection refused, return code: `" + std::string(REFUSAL_NAMES[return_code - 1]) + "`";
}

std::string link_error_text(int rc, int os_errno, LinkPhase phase) {
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            return io_text(os_error_text(os_errno), phase);
        case MOSQ_ERR_CONN_LOST:
            // libmosquitto folds a reset and an orderly close into one code; errno tells them apart.
            if (os_errno == ECONNRESET) return io_text(os_error_text(os_errno), phase);
            return io_text("connection closed by peer", phase);
        case MOSQ_ERR_NOMEM:
            return io_text(os_error_text(ENOMEM), phase);
        case MOSQ_ERR_KEEPALIVE:
            return "Mqtt state: Last pingreq isn't acked";
        case MOSQ_ERR_PROTOCOL:
        case MOSQ_ERR_MALFORMED_PACKET:
        case MOSQ_ERR_MALFORMED_UTF8:
        case MOSQ_ERR_PAYLOAD_SIZE:
        case MOSQ_ERR_OVERSIZE_PACKET:
            return codec_error_text(mosquitto_strerror(rc));
        default:
            return io_text(mosquitto_strerror(rc), phase);
    }
}

std::string codec_error_text(std::string_view what) {
    return "Mqtt state: Mqtt serialization/deserialization error: " + std::string(what);
}

std::string send_oversize_text(std::uint64_t size, std::size_t limit) {
    return "Mqtt state: Cannot send packet of size '" + std::to_string(size) +
           "'. It's greater than the broker's maximum packet size of: '" + std::to_string(limit) + "'";
}

std::string receive_oversize_text(std::uint64_t size, std::size_t limit) {
    return "Mqtt state: Cannot receive packet of size '" + std::to_string(size) +
           "'. It's greater than the client's maximum packet size of: '" + std::to_string(limit) + "'";
}
