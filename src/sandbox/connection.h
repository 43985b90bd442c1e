#pragma once
// How pub and sub reach the broker: the one connection both commands describe, and the library's
// options made from it and a profile.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mqtt/options.h"
#include "sandbox/profile_store.h"

namespace zarvo {

// Plain TCP, or TLS checked against the system's trust store or, when set, exactly the authorities of a
// CA file.
struct PlainTransport {};
struct TlsTransport {
    std::optional<std::string> cafile;
};
using ConnectionTransport = std::variant<PlainTransport, TlsTransport>;

// A connection as the command line describes it: who connects, over what, and how the session is kept.
struct Connection {
    std::string username;
    std::optional<std::string> profile_root;
    bool raw = false;  // topics as given, not placed in the user's namespace
    ConnectionTransport transport;
    bool websocket = false;                // MQTT over a WebSocket
    std::optional<std::string> client_id;  // unset: the profile's, with the command's suffix
    bool debug = false;                    // a line per MQTT packet on standard error
    bool reconnect = false;
    bool session = false;  // clean session off
    std::uint16_t keepalive_s = 30;
    std::optional<zarvo::mqtt::Will> will;  // its topic as the user gave it, placed as the command's own
    zarvo::mqtt::ProtocolVersion protocol_version = zarvo::mqtt::ProtocolVersion::V3_1_1;
    bool protocol_version_typed = false;  // else the profile's level, if it stores one, holds
    // The first option only MQTT 5 has, typed while the command line named no level: the profile's must be 5.
    std::optional<std::string> mqtt5_option;
    // MQTT 5, with the session kept: how long the broker keeps it once the connection ends; unset: as a 3.1.1
    // broker does, for good.
    std::optional<std::uint32_t> session_expiry_s;
};

// Where the broker listens: the commands use the built-in sandbox host, tests a loopback port.
struct BrokerAddress {
    std::string host;
    std::uint16_t port;
};

// The HTTP path of the WebSocket listeners, the built-in host's and a named broker's.
inline constexpr std::string_view SANDBOX_BROKER_WS_PATH = ZARVO_SANDBOX_WS_PATH;
// The sandbox broker's limit, for packets in both directions.
inline constexpr std::size_t SANDBOX_MAX_PACKET_SIZE = 10240;

// MQTT 5's session expiry that never ends.
inline constexpr std::uint32_t SESSION_KEPT_FOR_GOOD = 0xFFFFFFFF;

// The session expiry a CONNECT asks for: none under 3.1.1 or with a clean session; the user's, or for good.
std::optional<std::uint32_t> kept_session_expiry(const Connection& connection, bool clean_session);

// The built-in host: plain TCP on 1883, or TLS on 8883; over a WebSocket, 8083 and 8084.
BrokerAddress sandbox_broker(const Connection& connection);

// The command line's connection on top of the profile's: the command line may add TLS, name another CA
// file or add a WebSocket, never take TLS away. The host is not the command line's to choose. The stored
// MQTT level holds unless the command line names one.
Connection with_stored_connection(Connection connection, const StoredConnection& stored);
// Where a connection goes: the profile's broker, at its own port or the transport's, else the built-in host.
BrokerAddress broker_address(const Connection& connection, const StoredConnection& stored);
// "host:port", an IPv6 address in brackets, as the broker= lines show it.
std::string broker_text(const BrokerAddress& broker);

// The settings of a connection to `broker` for a profile: the client id chosen by the user, else the
// profile's with `suffix` ("-pub" or "-sub") appended as it is; the user name; the token as the password;
// the sandbox broker's packet limit; TLS verified against the broker's host; the keep-alive, the
// session and the protocol level.
// Under MQTT 5 a session the broker keeps lasts --session-expiry, for good unless given: the session a
// 3.1.1 broker keeps. The will and the packet trace are the caller's: the will's topic is placed as the command's.
zarvo::mqtt::Options make_options(const Profile& profile, const BrokerAddress& broker, std::string_view suffix,
                                  const Connection& connection = {});

}  // namespace zarvo
