#include "link.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/tcp_connect.h"
#include "mqtt/connection_steps.h"
#include "timing.h"
#include "tls_link.h"
#include "websocket_link.h"

namespace zarvo::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

// A TLS 1.3 broker sends its session tickets before its answer, and one that delays small writes holds the
// answer until they are acknowledged: quick acknowledgements (which the kernel turns off again by itself)
// while an answer is awaited.
void acknowledge_quickly(int socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

class SocketLink final : public Link {
public:
    explicit SocketLink(UniqueFd socket) : socket_(std::move(socket)) {}

    Result<std::size_t, Error> send(std::string_view bytes, LinkPhase phase) override {
        const ssize_t written = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written >= 0) return static_cast<std::size_t>(written);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
        return unexpected(Error{IoFailed{errno, phase}});
    }

    Result<std::size_t, Error> receive(char* buffer, std::size_t capacity, LinkPhase phase) override {
        const ssize_t got = ::read(socket_.get(), buffer, capacity);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == 0) return unexpected(Error{PeerClosed{phase}});
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
        return unexpected(Error{IoFailed{errno, phase}});
    }

    int fd() const override { return socket_.get(); }
    void answer_awaited() override { acknowledge_quickly(socket_.get()); }
    void close(std::string_view last_bytes) override { (void)send(last_bytes, LinkPhase::AfterConnAck); }

private:
    UniqueFd socket_;
};

class TlsStreamLink final : public Link {
public:
    explicit TlsStreamLink(TlsLink tls) : tls_(std::move(tls)) {}

    Result<std::size_t, Error> send(std::string_view bytes, LinkPhase phase) override {
        return settle(tls_.send(bytes), phase);
    }
    Result<std::size_t, Error> receive(char* buffer, std::size_t capacity, LinkPhase phase) override {
        return settle(tls_.receive(buffer, capacity), phase);
    }
    int fd() const override { return tls_.fd(); }
    short wait_events() const override { return wait_; }
    bool has_buffered_input() const override { return tls_.has_buffered_input(); }
    void answer_awaited() override { acknowledge_quickly(tls_.fd()); }
    void close(std::string_view last_bytes) override {
        (void)send(last_bytes, LinkPhase::AfterConnAck);
        tls_.shutdown();
    }

private:
    Result<std::size_t, Error> settle(Result<TlsIo, TlsFailure> done, LinkPhase phase) {
        wait_ = 0;
        if (!done) {
            if (done.error().os_error != 0) return unexpected(Error{IoFailed{done.error().os_error, phase}});
            return unexpected(Error{TlsFailed{std::move(done.error().fault)}});
        }
        if (done->closed) return unexpected(Error{PeerClosed{phase}});
        wait_ = done->wait;
        return done->bytes;
    }

    TlsLink tls_;
    short wait_ = 0;
};

// The address as a number, never a name looked up again.
std::string numeric_address(const addrinfo& address) {
    char text[NI_MAXHOST];
    if (::getnameinfo(address.ai_addr, address.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
        return "?";
    }
    return text;
}

void report_lookup(const Options& options, const AddressList* addresses) {
    LookedUp step{options.host, options.port, {}};
    if (addresses) {
        for (const addrinfo* address = addresses->get(); address; address = address->ai_next) {
            step.addresses.push_back(numeric_address(*address));
        }
    }
    options.step_observer(ConnectionStep{std::move(step)});
}

void report_attempt(const Options& options, const addrinfo& address, const Result<UniqueFd, ConnectFailure>& done) {
    const std::string text = numeric_address(address);
    ConnectTried step{text, options.port, done.has_value()};
    if (!done) {
        step.timed_out = done.error().timed_out;
        step.os_error = done.error().os_error;
    }
    options.step_observer(ConnectionStep{step});
}

// Tries every address in turn until one accepts, all within `deadline`: the last address's refusal, or
// the timeout.
Result<UniqueFd, Error> open_connection(const AddressList& addresses, Clock::time_point deadline,
                                        const Options& options) {
    ConnectFailure last;
    for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
        auto connected = connect_before(*address, deadline);
        if (options.step_observer) report_attempt(options, *address, connected);
        if (connected) {
            // Every packet goes out whole in one write; waiting to merge them only adds latency.
            const int on = 1;
            ::setsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return std::move(connected).value();
        }
        last = connected.error();
        if (last.timed_out) break;  // the deadline is shared by all addresses
    }
    if (last.timed_out) return unexpected(Error{ConnectTimedOut{}});
    return unexpected(Error{IoFailed{last.os_error, LinkPhase::BeforeConnAck}});
}

}  // namespace

std::unique_ptr<Link> make_socket_link(UniqueFd socket) {
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    return std::make_unique<SocketLink>(std::move(socket));
}

Result<OpenedLink, Error> open_tcp_link(const Options& options) {
    const auto addresses = resolve_tcp(options.host, std::to_string(options.port));
    if (options.step_observer) report_lookup(options, addresses ? &*addresses : nullptr);
    if (!addresses) return unexpected(Error{LookupFailed{addresses.error()}});
    // The connection timeout counts from here: a slow lookup does not shorten it.
    const Clock::time_point deadline = Time(options).now() + options.connect_timeout;
    // Trust is settled before a connection is opened: a CA file that cannot be used leaves none behind.
    std::optional<TlsContext> trust;
    if (options.tls) {
        auto prepared = TlsContext::prepare(*options.tls);
        if (!prepared) return unexpected(Error{TlsFailed{std::move(prepared).error()}});
        trust.emplace(std::move(prepared).value());
        trust->set_peer(options.host + ":" + std::to_string(options.port));
    }
    ZARVO_TRY_ASSIGN(socket, open_connection(*addresses, deadline, options));
    std::unique_ptr<Link> link;
    if (trust) {
        // The CONNECT, and the password in it, goes out only to a verified broker.
        ZARVO_TRY_ASSIGN(secured, TlsLink::handshake(std::move(socket), *trust, deadline, options.step_observer));
        link = std::make_unique<TlsStreamLink>(std::move(secured));
    } else {
        link = std::make_unique<SocketLink>(std::move(socket));
    }
    // ... and, over a WebSocket, only once the server agreed to the upgrade.
    if (!options.websocket) return OpenedLink{std::move(link), deadline};
    ZARVO_TRY_ASSIGN(framed, upgrade_to_websocket(std::move(link), options, deadline));
    return OpenedLink{std::move(framed), deadline};
}

}  // namespace zarvo::mqtt
