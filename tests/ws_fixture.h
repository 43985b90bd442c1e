#pragma once
// A real WebSocket listener for the tests: tests/fixtures/ws_relay.py (Python's websockets library), which
// takes /mqtt with the subprotocol mqtt and relays binary frames to a broker's TCP port.

#include <cstdint>
#include <optional>
#include <string>

#include "broker_fixture.h"

class WsRelay {
public:
    // Plain WebSocket, or over TLS with this certificate and key.
    explicit WsRelay(std::uint16_t broker_port, const std::string& cert_file = "", const std::string& key_file = "");
    std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
};
