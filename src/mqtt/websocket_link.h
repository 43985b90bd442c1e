#pragma once
// MQTT over a WebSocket: the HTTP upgrade on an open link (plain or TLS), then a link that carries the
// session's bytes in binary frames over it.
//
// The accept key needs SHA-1, from libmd, linked in: a WebSocket connection loads no library at run time, and
// its few pages of code are touched only by --ws.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/error.h"
#include "link.h"
#include "mqtt/options.h"

namespace zarvo::mqtt {

// The server's answer to the upgrade is read up to this size.
inline constexpr std::size_t MAX_UPGRADE_ANSWER = 8192;

// The Sec-WebSocket-Accept a server answers to `key`: base64 of the SHA-1 of the key and the protocol's GUID.
Result<std::string, Error> websocket_accept_for(std::string_view key);

// Sends the upgrade request for `options.websocket` on `link` and checks the answer, all before `deadline`;
// the link then frames what the session sends and unframes what it receives.
Result<std::unique_ptr<Link>, Error> upgrade_to_websocket(std::unique_ptr<Link> link, const Options& options,
                                                          std::chrono::steady_clock::time_point deadline);

}  // namespace zarvo::mqtt
