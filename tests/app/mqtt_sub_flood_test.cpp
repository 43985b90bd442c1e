// zarvoctl sub, as a user runs it, against a peer that sends faster than standard output is read: while
// nobody reads, memory stays bounded and the flood waits in the socket; once somebody reads, the lines
// flow again. The built-in host is a scripted peer on port 1883 inside a private network namespace.
// Needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "broker_fixture.h"
#include "private_network.h"
#include "scripted_peer.h"
#include "test_support.h"


namespace {

using Clock = std::chrono::steady_clock;

// Far above what a subscriber needs, far below what keeping a flood in memory takes.
constexpr std::size_t RSS_BOUND_KIB = 64 * 1024;
// Read once the flood waits: past the pipe, the batch and both sockets many times over.
constexpr std::size_t READ_BYTES = 32 * 1024 * 1024;

// How long the peer's socket takes nothing before the flood counts as waiting in it.
constexpr auto STALL = std::chrono::milliseconds(100);

// Messages of `qos` to sandbox/alice/x as fast as the socket takes them, until the client is gone; what
// it sends back (acknowledgements) is read on a thread of its own and dropped. `stalled` is set once the
// socket has taken nothing for STALL: the client has stopped reading.
void flood(PeerLink& link, std::uint8_t qos, std::atomic<bool>& stalled) {
    accept_subscription(link);
    std::thread drain([fd = link.fd()] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    const std::string payload(100, 'p');
    std::string burst;
    for (int id = 1; id <= 1000; ++id) {
        const std::size_t remaining = 2 + 15 + (qos > 0 ? 2 : 0) + payload.size();
        burst += static_cast<char>(0x30 | (qos << 1));
        burst += static_cast<char>(remaining);
        burst += std::string("\x00\x0fsandbox/alice/x", 17);
        if (qos > 0) burst += {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
        burst += payload;
    }
    for (std::size_t offset = 0;;) {
        pollfd target{link.fd(), POLLOUT, 0};
        const int ready = ::poll(&target, 1, static_cast<int>(STALL.count()));
        if (ready == 0) {
            stalled = true;
            continue;
        }
        if (ready < 0 || (target.revents & (POLLERR | POLLHUP)) != 0) break;
        const ssize_t sent =
            ::send(link.fd(), burst.data() + offset, burst.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) break;
        if (sent > 0) offset = (offset + static_cast<std::size_t>(sent)) % burst.size();
    }
    drain.join();
}

// Runs `sub` with `args` against the flood: unread until the flood waits in the socket, then read. Gives
// whether it came to wait there, the peak resident memory seen and the bytes read, as
// "stalled=S peak_kib=P read=R".
std::string subscribe_to_flood(std::uint8_t qos, const std::vector<std::string>& args) {
    TempDir profiles;
    write_sandbox_profile(profiles.path(), "alice", "dev", "tok");
    std::atomic<bool> stalled = false;
    ScriptedPeer peer([qos, &stalled](PeerLink& link) { flood(link, qos, stalled); }, 0, 1883);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    std::vector<std::string> argv = {zarvoctl_binary(),  "sub", "--user", "alice", "-t", "x", "--qos",
                                     std::to_string(qos)};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string root = "ZARVO_SANDBOX_PROFILE_ROOT=" + profiles.path();
    std::vector<char*> arg_pointers, env_pointers = {const_cast<char*>(root.c_str()), nullptr};
    for (std::string& arg : argv) arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::size_t peak = 0;
    std::size_t read = 0;
    const auto sample = [&] { peak = std::max(peak, resident_kib(pid)); };
    // Nobody reads: the flood must come to wait in the socket, not in the subscriber. A subscriber that
    // keeps taking it never lets the peer wait, and grows past the bound meanwhile.
    for (const auto until = Clock::now() + std::chrono::seconds(10);
         !stalled && Clock::now() < until && peak < RSS_BOUND_KIB;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sample();
    }
    const bool waited = stalled;
    sample();
    // Then the lines are read as fast as they come, many times what the pipe and the sockets hold.
    auto next_sample = Clock::now();
    for (const auto until = Clock::now() + std::chrono::seconds(10);
         waited && read < READ_BYTES && Clock::now() < until && peak < RSS_BOUND_KIB;) {
        pollfd target{out[0], POLLIN, 0};
        char buffer[65536];
        if (::poll(&target, 1, 20) == 1) {
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            read += static_cast<std::size_t>(got);
        }
        if (Clock::now() >= next_sample) {
            sample();
            next_sample = Clock::now() + std::chrono::milliseconds(10);
        }
    }
    sample();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return "stalled=" + std::to_string(waited ? 1 : 0) + " peak_kib=" + std::to_string(peak) +
           " read=" + std::to_string(read);
}

TEST(SubFlood, MemoryStaysBoundedWhileNobodyReadsAndLinesFlowOnceSomebodyDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
    struct Case {
        std::uint8_t qos;
        std::vector<std::string> args;
    };
    const Case cases[] = {{0, {}}, {1, {"--json"}}};
    // Each case in a process and network namespace of its own, one after the other: a fork while another
    // thread of this process holds an allocator lock leaves the child waiting on it for good.
    for (const Case& c : cases) {
        const std::string outcome = run_with_slow_name_server(
            {ZARVO_SANDBOX_HOST, {}}, [&c] { return subscribe_to_flood(c.qos, c.args); });
        int stalled = 0;
        std::size_t peak = 0, read = 0;
        ASSERT_EQ(std::sscanf(outcome.c_str(), "stalled=%d peak_kib=%zu read=%zu", &stalled, &peak, &read), 3)
            << outcome;
        EXPECT_EQ(stalled, 1) << outcome;
        EXPECT_GT(peak, 0u) << outcome;
        EXPECT_LT(peak, RSS_BOUND_KIB) << outcome;
        EXPECT_GE(read, READ_BYTES) << outcome;
    }
}

}  // namespace
