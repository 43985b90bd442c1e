#pragma once
// The byte stream under an MQTT session: plain TCP, TLS over it, the WebSocket over either, or a test's
// transport that can say when it is ready through one descriptor. The session knows links only through
// this interface; the library's own, not its callers'.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "mqtt/error.h"
#include "mqtt/options.h"

namespace zarvo::mqtt {

class Link {
public:
    virtual ~Link() = default;

    // Bytes taken from the front of `bytes`, without blocking; 0 when the link takes none now. After a
    // 0, the next call starts with the same bytes.
    virtual Result<std::size_t, Error> send(std::string_view bytes, LinkPhase phase) = 0;
    // Bytes read into `buffer`, without blocking; 0 when nothing is ready. The peer closing is PeerClosed.
    virtual Result<std::size_t, Error> receive(char* buffer, std::size_t capacity, LinkPhase phase) = 0;
    // What poll(2) watches for the link.
    virtual int fd() const = 0;
    // Events the last send or receive needs besides the usual ones: TLS may have to read to write.
    virtual short wait_events() const { return 0; }
    // Input held inside the link, which poll(2) cannot see: receive before waiting.
    virtual bool has_buffered_input() const { return false; }
    // The session awaits an answer before it waits: what arrives should be acknowledged at once rather
    // than delayed (TCP's quick acknowledgements). A hint; a link without such a thing ignores it.
    virtual void answer_awaited() {}
    // As the connection ends: what of `last_bytes` the link takes at once, then its own closing notice.
    // Never waits; the descriptor closes when the link is released.
    virtual void close(std::string_view last_bytes) = 0;
};

// A link over a connected stream socket, made non-blocking here.
std::unique_ptr<Link> make_socket_link(UniqueFd socket);

// A link ready for the CONNECT, and when the CONNACK must have come by.
struct OpenedLink {
    std::unique_ptr<Link> link;
    std::chrono::steady_clock::time_point connack_deadline;
};
// How a client opens its link. The default resolves `options.host`, connects to `options.port` and, with
// `options.tls`, completes a verified TLS handshake, all within `connect_timeout` counted after the lookup.
using LinkOpener = std::function<Result<OpenedLink, Error>(const Options& options)>;
Result<OpenedLink, Error> open_tcp_link(const Options& options);

}  // namespace zarvo::mqtt
