/*
 * Opens a TCP connection by resolving the host and trying its addresses one after another, all
 * against one deadline. Each attempt starts a non-blocking connect and, if that is still pending,
 * polls for its outcome. The winning socket passes to the caller in a SocketFd; failed ones are
 * closed as their owner goes out of scope.
 */
#include "mqtt/tcp_link.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "mqtt/connection_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

struct Attempt {
    SocketFd socket;
    std::string error;  // empty on success
};

Result<AddressList, std::string> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name needs looking up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* head = nullptr;
    // Cleared first so that the errno handed to lookup_error_text cannot be left over from an
    // earlier call.
    errno = 0;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &head); rc != 0) {
        return unexpected(lookup_error_text(rc, errno));
    }
    return AddressList(head, &::freeaddrinfo);
}

// Waits for a non-blocking connect to finish; the error is empty once it has.
std::string finish_connect(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd target{fd, POLLOUT, 0};
        // The timeout is worked out anew each round, so a retry after EINTR does not extend the
        // deadline.
        const int ready = ::poll(&target, 1, poll_timeout_ms(deadline));
        if (ready > 0) break;
        if (ready == 0) return std::string(NETWORK_TIMEOUT_TEXT);
        if (errno != EINTR) return io_error_text(errno, LinkPhase::BeforeConnAck);
    }
    // A socket also polls ready when its connect has failed; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return error == 0 ? std::string() : io_error_text(error, LinkPhase::BeforeConnAck);
}

Attempt connect_one(const addrinfo& address, Clock::time_point deadline) {
    SocketFd socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (socket.get() < 0) return {{}, io_error_text(errno, LinkPhase::BeforeConnAck)};
    // Every packet goes out whole in one write; waiting to merge them only adds latency.
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
        // EINPROGRESS only means that the connect goes on in the background.
        if (errno != EINPROGRESS) return {{}, io_error_text(errno, LinkPhase::BeforeConnAck)};
        if (std::string error = finish_connect(socket.get(), deadline); !error.empty()) return {{}, std::move(error)};
    }
    return {std::move(socket), {}};
}

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before the new one replaces it, or it would leak. The
        // self-assignment test keeps a socket from closing itself.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

SocketFd::~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
int SocketFd::release() { return std::exchange(fd_, -1); }

Result<SocketFd, std::string> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    auto addresses = resolve(host, port);
    if (!addresses) return unexpected(std::move(addresses).error());
    // Returned only if the list holds no address; otherwise each failed attempt replaces it.
    std::string error = io_error_text(EADDRNOTAVAIL, LinkPhase::BeforeConnAck);
    for (const addrinfo* address = addresses->get(); address; address = address->ai_next) {
        Attempt attempt = connect_one(*address, deadline);
        if (attempt.error.empty()) return std::move(attempt.socket);
        error = std::move(attempt.error);
        if (error == NETWORK_TIMEOUT_TEXT) break;  // the deadline is shared by all addresses
    }
    return unexpected(std::move(error));
}

int poll_timeout_ms(Clock::time_point deadline) {
    // Rounding up turns 0.4 ms into 1, so poll does not spin on a zero timeout just before the
    // deadline. A deadline already passed gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}
