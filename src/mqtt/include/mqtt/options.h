#pragma once
// What one MQTT connection sends and how long it waits: exactly the fields the client puts on the wire,
// with the protocol's defaults.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/properties.h"

namespace zarvo::mqtt {

// What one read can take; the largest packet a client can be made for.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 64 * 1024;

struct PacketTrace;
// Told of each packet as it is queued for the link and as it is decoded; the password is never in it.
using PacketObserver = std::function<void(const PacketTrace&)>;

struct ConnectionStep;
// Told of each step of opening a connection, up to the CONNACK (mqtt/connection_steps.h).
using StepObserver = std::function<void(const ConnectionStep&)>;

// TLS sessions kept from one connection for the next (mqtt/tls_session.h): the caller owns it and
// passes the same one to every connection that may resume.
class TlsSessionCache;

// Where the client reads the time and waits (mqtt/time_source.h).
class TimeSource;

// How the broker's certificate is checked. There is no setting that turns the check off.
struct TlsSettings {
    // The name the peer's certificate must carry; also sent as SNI unless it is an IP address.
    std::string host;
    // A PEM file, a regular one, whose authorities are trusted instead of the system store; empty: the
    // system store (which honours SSL_CERT_FILE, then also a regular file, and SSL_CERT_DIR).
    std::string ca_file;
    // Unset: every connection makes a full handshake. Set: a session is offered only to the host, port
    // and authorities it was made with, and the certificate is checked on every connection all the same.
    std::shared_ptr<TlsSessionCache> sessions = nullptr;
};

// MQTT in the binary frames of a WebSocket (RFC 6455) with the subprotocol "mqtt", opened by an HTTP
// upgrade on the TCP (or TLS) connection.
struct WebSocketSettings {
    // The request's target: it starts with '/' and holds no space or control byte.
    std::string path = "/mqtt";
};

// The message the broker publishes for the client when the connection ends without a DISCONNECT.
struct Will {
    std::string topic;
    std::string message;  // binary data
    std::uint8_t qos = 0;
    bool retain = false;
    // MQTT 5 only.
    MessageProperties properties{};
    std::uint32_t delay_s = 0;  // the will delay interval
};

struct Options {
    // 3.1.1 unless asked: every MQTT 5 field below is ignored then.
    ProtocolVersion protocol_version = ProtocolVersion::V3_1_1;
    std::string client_id;
    std::string host;
    std::uint16_t port = 1883;
    // Each is sent, and its CONNECT flag set, only when present.
    std::optional<std::string> username;
    std::optional<std::string> password;  // binary data: any byte may stand in it
    // 0 turns keep-alive off: no PINGREQ is ever sent.
    std::uint16_t keep_alive_s = 30;
    bool clean_session = true;
    // MQTT 5: how long the broker keeps the session after the connection ends; unset: 0, not kept.
    std::optional<std::uint32_t> session_expiry_s;
    std::optional<Will> will;
    // Applies to packets in both directions; at most the receive buffer, which is also the default: the
    // protocol's own limit of 256 MiB is far beyond what one read takes.
    std::size_t max_packet_size = RECEIVE_BUFFER_SIZE;
    // From the start of the TCP connect, through the TLS handshake and the WebSocket upgrade, to the CONNACK; the name
    // lookup before it is not counted.
    std::chrono::milliseconds connect_timeout{5000};
    // How long output may wait with no byte of it taken by the link; a write that keeps moving has no limit.
    std::chrono::milliseconds write_stall_timeout{5000};
    // From the SUBSCRIBE to its SUBACK.
    std::chrono::milliseconds suback_timeout{5000};
    // For each acknowledgement a QoS 1 or 2 message awaits: its PUBACK, or its PUBREC and then its PUBCOMP.
    // As long as the keep-alive period: a broker that answered pings that long but not the message has
    // dropped it.
    std::chrono::milliseconds ack_timeout{30000};
    // How long await_releases() waits for the PUBRELs of QoS 2 messages received.
    std::chrono::milliseconds release_timeout{5000};
    // TLS over the TCP connection; the CONNECT goes out only once the broker is verified.
    std::optional<TlsSettings> tls;
    // Unset: nothing is traced and nothing is spent on it.
    PacketObserver observer = nullptr;
    // Unset: no step is reported, and no detail is gathered for one.
    StepObserver step_observer = nullptr;
    // WebSocket over that connection; the CONNECT goes out only once the upgrade succeeded.
    std::optional<WebSocketSettings> websocket;
    // Unset: the system's steady clock. The name lookup, the TCP connect and the TLS handshake wait on
    // that clock whatever is set here.
    std::shared_ptr<TimeSource> time_source = nullptr;
    // Asked before a pull waits on the connection, so again once a signal has cut a wait short: true ends the
    // pull at once with TimedOut, the connection as it was, so that a caller who caught the signal can close
    // the session itself. Unset: a signal only has the client look at its timers, and the wait goes on.
    std::function<bool()> stop_waiting = nullptr;
};

}  // namespace zarvo::mqtt
