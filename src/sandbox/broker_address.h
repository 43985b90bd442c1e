#pragma once
// A broker named by the user: HOST[:PORT], where HOST is a name, an IPv4 address or an IPv6 address in
// brackets. The same syntax on init's command line and in the profile file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo {

struct NamedBroker {
    std::string host;                   // without brackets: "::1" for "[::1]"
    std::optional<std::uint16_t> port;  // unset: the transport's default

    // HOST[:PORT] again, an IPv6 address in brackets.
    std::string text() const;
    bool operator==(const NamedBroker&) const = default;
};

// Why a text names no broker; message() says what is wrong with it, without repeating it.
struct BrokerSyntaxError {
    enum class Kind {
        Empty,
        Unprintable,  // a space, a control character or a byte beyond ASCII
        Scheme,
        Path,
        NoHost,
        BadName,
        BadLabel,
        BadIpv4,
        BareIpv6,
        BadIpv6,
        EmptyPort,
        BadPort,
        PortRange,
    };
    Kind kind;

    std::string message() const;
};

[[nodiscard]] Result<NamedBroker, BrokerSyntaxError> parse_broker(std::string_view text);

// "host:port", an IPv6 address in brackets.
std::string host_and_port(std::string_view host, std::uint16_t port);

// The built-in host, and the ports every broker listens on unless it is named with one: plain TCP on 1883,
// TLS on 8883; over a WebSocket, 8083 and 8084.
inline constexpr std::string_view SANDBOX_BROKER_HOST = ZARVO_SANDBOX_HOST;
inline constexpr std::uint16_t SANDBOX_BROKER_PORT = 1883;
inline constexpr std::uint16_t SANDBOX_BROKER_TLS_PORT = 8883;
inline constexpr std::uint16_t SANDBOX_BROKER_WS_PORT = 8083;
inline constexpr std::uint16_t SANDBOX_BROKER_WSS_PORT = 8084;

constexpr std::uint16_t default_broker_port(bool tls, bool websocket) {
    if (websocket) return tls ? SANDBOX_BROKER_WSS_PORT : SANDBOX_BROKER_WS_PORT;
    return tls ? SANDBOX_BROKER_TLS_PORT : SANDBOX_BROKER_PORT;
}

}  // namespace zarvo
