// The reachability check opens one TCP connection on loopback, bounded by its timeout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "doctor/diagnostics.h"
#include "test_support.h"

using namespace zarvo;

namespace {

// A non-blocking connection that only fills the listener's queue.
int queue_connection(std::uint16_t port) {
    // SOCK_NONBLOCK lets connect return while the handshake is still pending, so a full queue
    // cannot stall the caller. The caller owns the returned descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address are stored in network byte order, hence htons here and htonl below.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

TEST(Reachability, TimeoutText) {
    // From 1000 on the text changes from milliseconds to seconds, and trailing zeros of the
    // fraction are dropped: 1010 gives 1.01s, 1001 keeps all three digits, and 60000 has no
    // fraction. Zero is written as 0ns. The last case is the largest 64-bit value, which must not
    // overflow or lose digits.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0ns"},       {1, "1ms"},          {250, "250ms"},     {500, "500ms"},
        {999, "999ms"},   {1000, "1s"},        {1001, "1.001s"},   {1010, "1.01s"},
        {1500, "1.5s"},   {2250, "2.25s"},     {60000, "60s"},     {123456, "123.456s"},
        {18446744073709551615ull, "18446744073709551.615s"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(timeout_text(ConnectTimeout(ms)), text) << ms;
}

TEST(Reachability, WildcardHostsBecomeLoopback) {
    EXPECT_EQ(target_host("0.0.0.0"), "127.0.0.1");
    EXPECT_EQ(target_host("::"), "127.0.0.1");
    // Only the two exact spellings are replaced. Spaces and brackets are not trimmed, and "::0"
    // stays although it denotes the same address as "::".
    for (const auto* host : {" 0.0.0.0", "0.0.0.0 ", "[::]", "::0", "localhost", "LOCALHOST"}) {
        EXPECT_EQ(target_host(host), host);
    }
}

TEST(Reachability, ListenerIsReachable) {
    LoopbackSocket listener(LoopbackSocket::Listen::yes);
    const auto check = check_reachability(listener.address(), ConnectTimeout(500));
    EXPECT_EQ(check.name, "reachability");
    EXPECT_EQ(check.status, CheckStatus::Pass);
    EXPECT_EQ(check.detail, "reachable: " + listener.address());
}

TEST(Reachability, ClosedPortIsRefused) {
    LoopbackSocket bound(LoopbackSocket::Listen::no);  // bound but not listening: connections are refused
    // The refusal comes at once; the 1500 only shows up in the text as 1.5s.
    const auto check = check_reachability(bound.address(), ConnectTimeout(1500));
    EXPECT_EQ(check.status, CheckStatus::Warn);
    EXPECT_EQ(check.detail, "not reachable within 1.5s: Connection refused (os error 111)");
}

TEST(Reachability, ZeroTimeoutMakesNoAttempt) {
    LoopbackSocket listener(LoopbackSocket::Listen::yes, 0);
    const auto check = check_reachability(listener.address(), ConnectTimeout(0));
    EXPECT_EQ(check.status, CheckStatus::Warn);
    EXPECT_EQ(check.detail, "not reachable within 0ns: cannot set a 0 duration timeout");
    // No connection reached the listener.
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK);
    // The listener is now non-blocking, so accept fails at once on an empty queue instead of
    // waiting. A connection made by the check would be returned here as a valid descriptor.
    EXPECT_LT(::accept(listener.fd(), nullptr, nullptr), 0);
}

TEST(Reachability, WaitRunsOutWhenTheListenerQueueIsFull) {
    // With a backlog of 0 the kernel queues one connection and drops the handshakes that follow.
    LoopbackSocket listener(LoopbackSocket::Listen::yes, 0);
    std::vector<int> queued;
    // Three attempts are more than the queue can take, so it is full before the check starts.
    for (int i = 0; i < 3; ++i) queued.push_back(queue_connection(listener.port()));
    ::usleep(100000);
    const auto check = check_reachability(listener.address(), ConnectTimeout(200));
    EXPECT_EQ(check.status, CheckStatus::Warn);
    // Dropped handshakes bring no answer, so the wait ends by the timeout itself. The text
    // therefore has no system error number, unlike a refusal.
    EXPECT_EQ(check.detail, "not reachable within 200ms: connection timed out");
    for (const int fd : queued) ::close(fd);
}

TEST(Reachability, ResolverErrors) {
    auto check = check_reachability("127.0.0.1", ConnectTimeout(500));
    EXPECT_EQ(check.status, CheckStatus::Warn);
    // Without a colon there is no port to look up, so the text is fixed and compared in full. In
    // the next case the lookup fails on the port name, and only the start of the detail is
    // compared.
    EXPECT_EQ(check.detail, "unable to resolve 127.0.0.1: invalid socket address");
    check = check_reachability("127.0.0.1:port", ConnectTimeout(500));
    EXPECT_EQ(check.status, CheckStatus::Warn);
    EXPECT_TRUE(check.detail.starts_with("unable to resolve 127.0.0.1:port: ")) << check.detail;
}

}  // namespace
