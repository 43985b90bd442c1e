#pragma once
// The steps of opening a connection as its observer sees them (Options::step_observer): the lookup, each
// address tried, the TLS handshake, the WebSocket upgrade and the CONNACK accepted. Data only, as the
// system and the TLS library give it; what a peer sent is passed on as it came, for the caller to escape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/properties.h"

namespace zarvo::mqtt {

// The broker's name was looked up: the addresses found (numeric, as getnameinfo writes them), in the
// order they are tried. None when the lookup failed; the error says why.
struct LookedUp {
    std::string_view host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
};

// One address tried: connected, or why not.
struct ConnectTried {
    std::string_view address;
    std::uint16_t port = 0;
    bool connected = false;
    bool timed_out = false;  // the connect timeout passed first
    int os_error = 0;        // otherwise, what refused or failed
};

// The certificate the broker presented, whether or not it was then trusted.
struct PeerCertificate {
    std::string subject;  // RFC 2253 form
    std::string issuer;
    std::string not_before;  // as the TLS library prints an ASN.1 time ("Jan  4 21:51:27 2027 GMT")
    std::string not_after;
    std::string_view checked_name;  // the host name or address it must carry
};

// The handshake succeeded and the broker was verified.
struct TlsEstablished {
    std::string_view version;  // "TLSv1.3"
    std::string_view cipher;
    bool resumed = false;  // a kept session was taken up
};

// The upgrade request went out: its request line's target and its Host header. The request holds
// nothing secret; its key is not reported.
struct UpgradeSent {
    std::string_view path;
    std::string_view host;
};

// The server's answer to the upgrade, read before it is checked.
struct UpgradeAnswered {
    unsigned status = 0;
    std::string_view reason;  // the status line's text, as the server sent it
    std::optional<std::string_view> subprotocol;
};

// The CONNACK accepted the connection.
struct ConnectionAccepted {
    bool session_present = false;
    // What the CONNACK said of the broker, as Connected has it.
    const BrokerProperties* broker = nullptr;
};

struct ConnectionStep {
    std::variant<LookedUp, ConnectTried, PeerCertificate, TlsEstablished, UpgradeSent, UpgradeAnswered,
                 ConnectionAccepted>
        what;
};

}  // namespace zarvo::mqtt
