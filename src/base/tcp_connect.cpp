/*
 * Resolves a host to TCP addresses and connects to one address under an absolute deadline.
 * connect_before starts a non-blocking connect; if that is still in progress, finish_connect polls
 * the socket until it is connected, has failed or time is up. Deadlines are points on the steady
 * clock, so setting the system time does not move them.
 */
#include "base/tcp_connect.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>

#include "base/os_error.h"

namespace zarvo {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a non-blocking connect to finish.
Result<void, ConnectFailure> finish_connect(int fd, Clock::time_point deadline) {
    pollfd target{fd, POLLOUT, 0};
    for (;;) {
        // The timeout is worked out anew on each pass, so a signal that interrupts poll does not
        // lengthen the wait.
        const int ready = ::poll(&target, 1, poll_timeout_ms(deadline));
        if (ready > 0) break;
        if (ready == 0) return unexpected(ConnectFailure{true, 0});
        if (errno != EINTR) return unexpected(ConnectFailure{false, errno});
    }
    // A connect that failed also reports an error or a hang-up; writable alone means connected.
    if ((target.revents & (POLLERR | POLLHUP)) == 0) return {};
    // poll only tells that something went wrong; SO_ERROR holds the errno of the connect itself.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return unexpected(ConnectFailure{false, error});
    return {};
}

}  // namespace

Result<AddressList, std::string> resolve_tcp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* head = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &head); rc != 0) {
        return unexpected(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
    }
    AddressList addresses(head, &::freeaddrinfo);
    if (!addresses) return unexpected(std::string("no socket address"));
    return addresses;
}

Result<UniqueFd, ConnectFailure> connect_before(const addrinfo& address, Clock::time_point deadline) {
    // Owned from the start, so each failure return below closes the descriptor.
    UniqueFd socket(
        ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (socket.get() < 0) return unexpected(ConnectFailure{false, errno});
    if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return unexpected(ConnectFailure{false, errno});
        ZARVO_TRY(finish_connect(socket.get(), deadline));
    }
    return socket;
}

int poll_timeout_ms(Clock::time_point deadline) {
    // Rounding up turns 0.4 ms into 1; a 0 would make poll return at once with time still left. A
    // deadline already passed gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace zarvo
