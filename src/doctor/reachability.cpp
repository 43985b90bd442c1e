/*
 * Tests whether a TCP connection to an address can be opened within a time limit, using the socket
 * calls directly. check_reachability has resolve turn the text into an address list, then
 * connect_once starts a non-blocking connect to the first entry and wait_for_connect waits for its
 * outcome. Errors travel up as strings and end as the detail of a Warn check, never of a Fail. The
 * address list and the socket are released by their destructors on every return path.
 */
#include "doctor/reachability.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os_text.h"

namespace {

constexpr std::string_view NAME = "reachability";

// Owns the descriptor and closes it on scope exit; it must not be copied, or the same descriptor
// would be closed twice.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

std::string resolver_error_text(int code) {
    // For EAI_SYSTEM the cause is in errno, which must be read before another call changes it.
    if (code == EAI_SYSTEM) return os_error_text(errno);
    return ::gai_strerror(code);
}

// A bracketed IPv6 host ("[::1]") is looked up without its brackets.
std::string unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

Result<void, std::string> wait_for_connect(int fd, ConnectTimeout timeout) {
    // Capped far beyond any real wait so the deadline cannot overflow the clock.
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(timeout.count(), std::uint64_t{1} << 52));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(capped);
    for (;;) {
        // The time left is worked out anew each round, so an interrupted poll does not restart the
        // wait. Rounding up turns 0.3 ms into 1 ms, which avoids zero-length polls just before the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return unexpected(std::string("connection timed out"));
        pollfd target{fd, POLLOUT, 0};
        // poll takes an int, so a longer wait runs in pieces: a return of 0 goes round the loop
        // until the deadline passes.
        const int ready = ::poll(&target, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready < 0 && errno != EINTR) return unexpected(os_error_text(errno));
        if (ready > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // The socket also becomes ready when the connect has failed; SO_ERROR tells the two outcomes
    // apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return unexpected(os_error_text(errno));
    if (error != 0) return unexpected(os_error_text(error));
    return {};
}

// Resolves "<host>:<port>", split at the last ':'; the list is never empty.
Result<AddressList, std::string> resolve(const std::string& address_text) {
    const std::size_t colon = address_text.rfind(':');
    if (colon == std::string::npos) return unexpected(std::string("invalid socket address"));
    const std::string host = unbracketed(std::string_view(address_text).substr(0, colon));
    const std::string port = address_text.substr(colon + 1);
    addrinfo hints{};
    // Either address family is accepted, SOCK_STREAM keeps other socket types out of the list, and
    // AI_NUMERICSERV refuses service names in place of a port number.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* head = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &head); rc != 0) {
        return unexpected(resolver_error_text(rc));
    }
    AddressList addresses(head, &::freeaddrinfo);
    if (!addresses) return unexpected(std::string("no socket address"));
    return addresses;
}

// Connects without sending anything and closes the connection at once.
Result<void, std::string> connect_once(const addrinfo& address, ConnectTimeout timeout) {
    if (timeout.count() == 0) return unexpected(std::string("cannot set a 0 duration timeout"));
    // SOCK_NONBLOCK makes connect return at once; a blocking one could outlast `timeout`.
    Socket socket{::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol)};
    if (socket.fd < 0) return unexpected(os_error_text(errno));
    if (::connect(socket.fd, address.ai_addr, address.ai_addrlen) == 0) return {};
    // EINPROGRESS means the connect is still under way; other errors are final.
    if (errno != EINPROGRESS) return unexpected(os_error_text(errno));
    return wait_for_connect(socket.fd, timeout);
}

}  // namespace

std::string timeout_text(ConnectTimeout timeout) {
    const std::uint64_t ms = timeout.count();
    if (ms == 0) return "0ns";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string text = std::to_string(ms / 1000);
    // 1250 ms gives "250", cut to "25", hence "1.25s".
    if (std::string fraction = std::to_string(1000 + ms % 1000).substr(1); fraction != "000") {
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + "s";
}

std::string target_host(const std::string& configured_host) {
    if (configured_host == "0.0.0.0" || configured_host == "::") return "127.0.0.1";
    return configured_host;
}

DoctorCheck check_reachability(const std::string& address_text, ConnectTimeout timeout) {
    const auto addresses = resolve(address_text);
    if (!addresses) return {NAME, CheckStatus::Warn, "unable to resolve " + address_text + ": " + addresses.error()};
    // The first star opens the Result, the second the owned list; `addresses` must stay alive
    // while connect_once reads the entry.
    if (auto connected = connect_once(**addresses, timeout); !connected) {
        return {NAME, CheckStatus::Warn, "not reachable within " + timeout_text(timeout) + ": " + connected.error()};
    }
    return {NAME, CheckStatus::Pass, "reachable: " + address_text};
}
